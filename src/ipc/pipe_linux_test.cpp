#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <latch>
#include <poll.h>
#include <list>
#include <mutex>
#include <sys/stat.h>
#include <thread>

#include "ipc/pipe.h"
#include "ipc/pipe_posix_detail.h"
#include "ipc/connection_limits.h"
#include "ipc/request.h"

namespace tolvo::ipc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: a socket's path has room for about 100 bytes.
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = fs::temp_directory_path() / ("pipe-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::hash<std::string>{}(test) % 100000));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const char* old = std::getenv("ProgramData");
    if (old) saved_ = old;
    setenv("ProgramData", dir_.c_str(), 1);
  }
  void TearDown() override {
    stopAll();
    if (saved_) setenv("ProgramData", saved_->c_str(), 1); else unsetenv("ProgramData");
    fs::remove_all(dir_);
  }
  void start(const PipeName& pipe, LineHandler handler, SessionOf sessionOf = [](const PeerCred&) {
    return 2;
  }, ConnectionLimits limits = {}) {
    servers_.emplace_back([=, this](std::stop_token st) {
      serveLinesWith(pipe, handler, st, [this](const std::string& m) {
        std::lock_guard l(mu_);
        messages_.push_back(m);
      }, sessionOf, limits);
    });
    // Wait until the socket exists.
    for (int i = 0; i < 200 && !fs::exists(pipePath(pipe)); ++i) std::this_thread::sleep_for(5ms);
  }
  void stopAll() { servers_.clear(); }
  size_t countMessages(const std::string& text) {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (const auto& m : messages_) n += m.find(text) != std::string::npos;
    return n;
  }

  fs::path dir_;
  std::optional<std::string> saved_;
  std::mutex mu_;
  std::vector<std::string> messages_;
  std::list<std::jthread> servers_;
};

// A connection that has sent nothing yet; -1 when it could not be made.
int rawConnect(const PipeName& pipe) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = pipePath(pipe);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the server sends until it closes, waiting at most `limit`; nullopt when it did not close.
std::optional<std::string> readToEnd(int fd, std::chrono::milliseconds limit) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, size_t(n));
  }
}

size_t openDescriptors() {
  return size_t(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

LineHandler echoSession() {
  return [](std::string_view line, int session) -> std::optional<std::string> {
    return std::string(line) + "@" + std::to_string(session);
  };
}

TEST_F(PipeTest, OneExchangeCarriesTheSessionFromTheServerSide) {
  start(kControlPipe, echoSession());
  auto r = exchangeLine(kControlPipe, 2s, R"({"cmd":"estado","session":5})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, R"({"cmd":"estado","session":5}@2)");
  struct stat st {};
  ASSERT_EQ(::stat(pipePath(kControlPipe).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(PipeTest, LargeLinePassesInOneExchange) {
  start(kControlPipe, [](std::string_view line, int) -> std::optional<std::string> {
    return std::string(line.size(), 'r');
  });
  std::string big(20000, 'x');
  auto r = exchangeLine(kControlPipe, 2s, big);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->size(), big.size());
  EXPECT_FALSE(exchangeLine(kControlPipe, 2s, std::string(kMaxLine, 'x')).has_value());
}

TEST_F(PipeTest, LineWithoutLineFeedGetsNoAnswer) {
  std::atomic<int> calls{0};
  start(kControlPipe, [&](std::string_view, int) -> std::optional<std::string> {
    ++calls;
    return "x";
  });
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = pipePath(kControlPipe);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::write(fd, "{\"cmd\":\"estado\"}", 16), 16);
  ::shutdown(fd, SHUT_WR);
  char buf[16];
  EXPECT_EQ(::read(fd, buf, sizeof buf), 0);  // closed without an answer
  ::close(fd);
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(PipeTest, TwoClientsAtOnceBothGetAnswers) {
  std::latch both(2);
  start(kControlPipe, [&](std::string_view line, int) -> std::optional<std::string> {
    both.arrive_and_wait();  // neither answers until the other is being served too
    return std::string(line);
  });
  std::optional<base::Result<std::string>> a, b;
  {
    std::jthread ta([&] { a = exchangeLine(kControlPipe, 5s, "a"); });
    std::jthread tb([&] { b = exchangeLine(kControlPipe, 5s, "b"); });
  }
  ASSERT_TRUE(a && a->has_value());
  ASSERT_TRUE(b && b->has_value());
  EXPECT_EQ(**a, "a");
  EXPECT_EQ(**b, "b");
}

TEST_F(PipeTest, ErrorsOfTheClient) {
  // No server: at once.
  auto none = exchangeLine(kSystemPipe, 5s, "x");
  EXPECT_FALSE(none.has_value());
  // A stuck server: "el servicio no responde" after the limit.
  // Shared with the handler: on a busy machine the handler may only get going after this
  // exchange gave up and the test body has returned, and it must not wait on a latch that is
  // gone (the server's tear-down would wait for it for ever).
  auto release = std::make_shared<std::latch>(1);
  start(kControlPipe, [release](std::string_view, int) -> std::optional<std::string> {
    release->wait();
    return "tarde";
  });
  auto stuck = exchangeLine(kControlPipe, 200ms, "x");
  release->count_down();
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().text(), "el servicio no responde");
}

TEST_F(PipeTest, UnknownSessionDropsTheConnection) {
  std::atomic<int> calls{0};
  start(kControlPipe, [&](std::string_view, int) -> std::optional<std::string> {
    ++calls;
    return "x";
  }, [](const PeerCred&) { return -1; });
  // Dropped unanswered and unread: the client sees its connection closed or reset.
  auto r = exchangeLine(kControlPipe, 2s, "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text(), "el servicio no responde");
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(PipeTest, SecondServerOnTheSameNameIsRefusedAndRetried) {
  start(kControlPipe, echoSession());
  start(kControlPipe, echoSession());
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard l(mu_);
    ASSERT_FALSE(messages_.empty());
    EXPECT_EQ(messages_[0].rfind("CreateNamedPipe TolvoNirvel-control: ", 0), 0u) << messages_[0];
  }
  EXPECT_TRUE(exchangeLine(kControlPipe, 2s, "x").has_value());
}

TEST_F(PipeTest, SystemPipeRefusesOrdinaryUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The system socket's own rule for everybody but this root process, whose session the rule
  // would read from its environment at start.
  start(kSystemPipe, echoSession(), [](const PeerCred& p) {
    return p.pid == ::getpid() ? 2 : rootSessionOfPeer(p);
  });
  auto root = exchangeLine(kSystemPipe, 2s, "x");
  ASSERT_TRUE(root.has_value()) << root.error().text();
  EXPECT_EQ(*root, "x@2");
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    auto r = exchangeLine(kSystemPipe, 2s, "x");
    _exit(r.has_value() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ConnectionSlotsTest, PerCallerAndInAll) {
  ConnectionSlots slots({.total = 3, .perCaller = 2});
  auto a1 = slots.take(1001);
  auto a2 = slots.take(1001);
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(slots.take(1001));  // that caller's share is used up
  auto b1 = slots.take(1002);
  ASSERT_TRUE(b1);
  EXPECT_FALSE(slots.take(1003));  // everyone's is
  a1.reset();
  EXPECT_EQ(slots.held(), 2u);
  auto c1 = slots.take(1003);
  EXPECT_TRUE(c1);
  EXPECT_FALSE(slots.take(1001));  // the whole is full again
  c1.reset();
  EXPECT_TRUE(slots.take(1001));   // and the place given back is anyone's
  EXPECT_EQ(slots.held(), 2u);     // (the temporary gave it back again)
}

TEST_F(PipeTest, IdleConnectionsAreCappedAndDroppedAfterTheLineDeadline) {
  start(kControlPipe, echoSession(), [](const PeerCred&) { return 2; },
        ConnectionLimits{.total = 8, .perCaller = 2, .lineWait = 300ms});
  int a = rawConnect(kControlPipe);
  int b = rawConnect(kControlPipe);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Queued behind the two idle ones, so they are the ones holding this caller's places.
  auto refused = exchangeLine(kControlPipe, 2s, "x");
  ASSERT_TRUE(refused.has_value()) << refused.error().text();
  EXPECT_EQ(*refused, encodeResponse(reply(false, std::string(kBusyText))));

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(readToEnd(a, 3s), std::optional<std::string>(""));  // closed without an answer
  EXPECT_EQ(readToEnd(b, 3s), std::optional<std::string>(""));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  ::close(a);
  ::close(b);
  // Their places are free again.
  auto ok = exchangeLine(kControlPipe, 2s, "x");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(*ok, "x@2");
}

TEST_F(PipeTest, TwoThousandIdleConnectionsOfOneUserLeaveOtherUsersAnswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a second user)";
  start(kControlPipe, echoSession());
  ASSERT_TRUE(exchangeLine(kControlPipe, 2s, "x").has_value());
  size_t before = openDescriptors();
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // Only system calls here: the parent has other threads.
    ::close(ready[0]);
    ::close(done[1]);
    rlimit lim{4096, 4096};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      _exit(3);
    }
    static int conns[2000];
    for (int& c : conns) {
      c = rawConnect(kControlPipe);
      if (c < 0) _exit(4);
    }
    // The last one is over this user's share: refused at once, with the reason.
    pollfd p{conns[1999], POLLIN, 0};
    char buf[512];
    ssize_t n = ::poll(&p, 1, 2000) == 1 ? ::read(conns[1999], buf, sizeof buf - 1) : 0;
    char verdict = n > 0 && std::string_view(buf, size_t(n)).find(kBusyText) !=
                                std::string_view::npos
                       ? 'y'
                       : 'n';
    [[maybe_unused]] auto w = ::write(ready[1], &verdict, 1);
    [[maybe_unused]] auto r = ::read(done[0], &verdict, 1);  // held until the parent is done
    _exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char verdict = 0;
  ASSERT_EQ(::read(ready[0], &verdict, 1), 1);
  EXPECT_EQ(verdict, 'y');

  auto t0 = std::chrono::steady_clock::now();
  auto answer = exchangeLine(kControlPipe, 1s, R"({"cmd":"estado"})");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(*answer, R"({"cmd":"estado"}@2)");
  // The service holds no more of the flood than one caller's share (a socket and a wake-up
  // descriptor each), so it keeps descriptors for everything else, its console link included.
  EXPECT_LE(openDescriptors(), before + 2 * ConnectionLimits{}.perCaller + 4);

  ::close(done[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PipeTest, RunningOutOfDescriptorsNeitherSpinsNorEndsTheServer) {
  start(kControlPipe, echoSession());
  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);  // made while there are some
  ASSERT_GE(client, 0);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = openDescriptors() + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  auto giveBack = [&] {
    for (int fd : filler) ::close(fd);
    filler.clear();
    (void)::setrlimit(RLIMIT_NOFILE, &old);
  };
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{giveBack};
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = pipePath(kControlPipe);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  auto cpu0 = cpu();
  std::this_thread::sleep_for(1s);
  auto used = cpu() - cpu0;

  giveBack();
  EXPECT_LT(used, 200ms) << "the accept loop spins";
  EXPECT_EQ(countMessages("se espera"), 1u);

  // Once descriptors are back, the waiting client is answered.
  ASSERT_EQ(::write(client, "x\n", 2), 2);
  EXPECT_EQ(readToEnd(client, 3s), std::optional<std::string>("x@2\n"));
  ::close(client);
}

TEST_F(PipeTest, AHandlerThatThrowsLosesOnlyItsOwnConnection) {
  start(kControlPipe, [](std::string_view line, int) -> std::optional<std::string> {
    if (line == "mal") throw std::runtime_error("fallo de prueba");
    return std::string(line);
  });
  EXPECT_FALSE(exchangeLine(kControlPipe, 2s, "mal").has_value());
  auto ok = exchangeLine(kControlPipe, 2s, "bien");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(*ok, "bien");
  EXPECT_EQ(countMessages("petición no atendida: fallo de prueba"), 1u);
}

TEST(PipeSessionTest, DisplayNumbers) {
  struct {
    const char* display;
    int want;
  } cases[] = {{":0", 0}, {":3.0", 3}, {"localhost:10.0", 10}, {"", -1}, {"x", -1}, {":", -1}};
  for (const auto& c : cases) EXPECT_EQ(sessionFromDisplay(c.display), c.want) << c.display;
}

}  // namespace
}  // namespace tolvo::ipc

namespace tolvo::ipc {
namespace {

TEST_F(PipeTest, AskServiceMapsFailuresToTheUsersTexts) {
  auto none = AskService(kControlPipe, "estado");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "el servicio de Tolvo no responde");
  std::string seenId;
  start(kSystemPipe, [&](std::string_view line, int session) {
    return answerLine(
        [&](const std::string& cmd, const std::vector<std::string>&, int, const std::string& id) {
          seenId = id;
          if (cmd == "sas") return reply(true);
          return reply(false, "orden desconocida");
        },
        line, session);
  });
  EXPECT_TRUE(AskServiceAs(kSystemPipe, "sas").has_value());
  EXPECT_EQ(seenId, std::to_string(::getpid()));
  auto refused = AskService(kSystemPipe, "otra");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "orden desconocida");
}

}  // namespace
}  // namespace tolvo::ipc
