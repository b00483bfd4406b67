#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <latch>
#include <list>
#include <mutex>
#include <sys/stat.h>
#include <thread>

#include "ipc/pipe.h"
#include "ipc/pipe_posix_detail.h"
#include "ipc/request.h"

namespace tolvo::ipc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pipe-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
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
  }) {
    servers_.emplace_back([=, this](std::stop_token st) {
      serveLinesWith(pipe, handler, st, [this](const std::string& m) {
        std::lock_guard l(mu_);
        messages_.push_back(m);
      }, sessionOf);
    });
    // Wait until the socket exists.
    for (int i = 0; i < 200 && !fs::exists(pipePath(pipe)); ++i) std::this_thread::sleep_for(5ms);
  }
  void stopAll() { servers_.clear(); }

  fs::path dir_;
  std::optional<std::string> saved_;
  std::mutex mu_;
  std::vector<std::string> messages_;
  std::list<std::jthread> servers_;
};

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
  std::latch release(1);
  start(kControlPipe, [&](std::string_view, int) -> std::optional<std::string> {
    release.wait();
    return "tarde";
  });
  auto stuck = exchangeLine(kControlPipe, 200ms, "x");
  release.count_down();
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
