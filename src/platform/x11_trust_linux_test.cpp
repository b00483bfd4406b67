// Whose X server a display is, and a helper that stays with the server it was started for.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "ipc/xserver_linux.h"
#include "platform/x11.h"
#include "platform/x11_handle.h"
#include "platform/xvfb_env_test.h"

namespace tolvo::platform {
namespace {

using namespace std::chrono_literals;

uint32_t displayNumber(const std::string& d) {
  return uint32_t(std::stoul(d.substr(1)));
}

// A socket that listens on `addr` from a child process running as `uid`, until destroyed.
class Listener {
 public:
  Listener(const sockaddr_un& addr, socklen_t len, uid_t uid, int backlog = 16) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
          ::listen(fd, backlog) != 0) {
        ::_exit(3);
      }
      [[maybe_unused]] auto w = ::write(ready[1], "k", 1);
      for (;;) ::pause();  // accepts nobody: a client that waits for an answer waits forever
    }
    ::close(ready[1]);
    char c = 0;
    ok_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~Listener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

sockaddr_un fileAddress(const std::string& path, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  len = socklen_t(sizeof a);
  return a;
}

sockaddr_un abstractAddress(const std::string& path, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, path.data(), path.size());
  len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  return a;
}

// A display number with no socket file and no lock file, from `from` on. The tests below keep
// to numbers far above those that servers choosing their own number take first.
uint32_t freeDisplay(uint32_t from) {
  for (uint32_t n = from;; ++n) {
    if (!std::filesystem::exists(ipc::xSocketPath(n)) &&
        !std::filesystem::exists(fmt::format("/tmp/.X{}-lock", n))) {
      return n;
    }
  }
}

// The listener on the socket file decides: the file's owner or root, never anyone else, and
// never a file nobody listens on.
TEST(XServerTrust, TheListenerMustBeTheFilesOwnerOrRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "hace falta root para escuchar como otro usuario";
  constexpr uid_t kOwner = 65533, kOther = 65534;
  struct Case {
    const char* name;
    uid_t listener;  // who listens (none when `listening` is false)
    uid_t fileOwner;
    bool listening;
    bool trusted;
  } cases[] = {
      {"the owner's own server", kOwner, kOwner, true, true},
      {"root's server given to a user", 0, kOwner, true, true},
      {"root's server of a login screen", 0, 0, true, true},
      {"another user behind the owner's file", kOther, kOwner, true, false},
      {"a file nobody listens on", kOwner, kOwner, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t n = freeDisplay(800);
    const std::string path = ipc::xSocketPath(n);
    socklen_t len = 0;
    auto addr = fileAddress(path, len);
    std::optional<Listener> l;
    l.emplace(addr, len, c.listener);
    ASSERT_TRUE(l->ok());
    ASSERT_EQ(::chown(path.c_str(), c.fileOwner, c.fileOwner), 0);
    if (!c.listening) l.reset();  // the file stays behind, as a crashed server leaves it
    auto server = ipc::xServerOf(n);
    EXPECT_EQ(server.has_value(), c.trusted);
    if (server) {
      EXPECT_EQ(server->pid, l->pid());
      EXPECT_EQ(server->owner, c.fileOwner);
      auto mine = ipc::displaysOwnedBy(c.fileOwner);
      EXPECT_NE(std::find(mine.begin(), mine.end(), n), mine.end());
    } else {
      auto others = ipc::displaysOwnedBy(c.fileOwner);
      EXPECT_EQ(std::find(others.begin(), others.end(), n), others.end());
    }
    l.reset();
    ::unlink(path.c_str());
  }
}

// A listener that accepts nobody, its backlog full, holds nobody up: neither the question of
// whose display it is nor a helper's connection waits for it.
TEST(XServerTrust, AListenerThatNeverAcceptsHoldsNobodyUp) {
  const uint32_t n = freeDisplay(850);
  const std::string path = ipc::xSocketPath(n);
  socklen_t len = 0;
  auto file = fileAddress(path, len);
  Listener stuck(file, len, 0, 0);
  ASSERT_TRUE(stuck.ok());
  socklen_t alen = 0;
  auto abstract = abstractAddress(path, alen);
  Listener stuckAbstract(abstract, alen, 0, 0);
  ASSERT_TRUE(stuckAbstract.ok());
  std::vector<int> fill;
  for (int i = 0; i < 8; ++i) {
    for (auto [a, l] : {std::pair{&file, len}, std::pair{&abstract, alen}}) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(fd, reinterpret_cast<const sockaddr*>(a), l);
      fill.push_back(fd);
    }
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ipc::xServerOf(n));
  auto conn = x11::Connection::open(fmt::format(":{}", n), stuck.pid());
  EXPECT_FALSE(conn);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  for (int fd : fill) ::close(fd);
  ::unlink(path.c_str());
}

// Another process on the display's abstract name is never talked to, nor waited for: the
// connection is refused at once, and reaches the vetted server once the name is free.
TEST(XServerTrust, AnImpostorOnTheAbstractNameIsRefused) {
  // The server listens on its socket file only, so the abstract name is free to take, by the
  // impostor or by any server that picks its own number; the number is one no such server
  // reaches.
  testenv::Xvfb x(fmt::format(":{}", freeDisplay(700)), "320x200x24", {}, {"-nolisten", "local"});
  ASSERT_TRUE(x.ok());
  const uint32_t n = displayNumber(x.display());
  auto vetted = ipc::xServerOf(n);
  ASSERT_TRUE(vetted);
  EXPECT_EQ(vetted->pid, x.pid());
  {
    socklen_t len = 0;
    auto addr = abstractAddress(ipc::xSocketPath(n), len);
    Listener impostor(addr, len, 0);
    ASSERT_TRUE(impostor.ok());
    auto start = std::chrono::steady_clock::now();
    auto conn = x11::Connection::open(x.display(), vetted->pid);
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().text().find(std::to_string(impostor.pid())), std::string::npos)
        << conn.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  auto conn = x11::Connection::open(x.display(), vetted->pid);
  ASSERT_TRUE(conn) << conn.error().text();
  // A connection that reaches some other server process than the vetted one is refused too.
  auto wrong = x11::Connection::open(x.display(), vetted->pid + 100000);
  EXPECT_FALSE(wrong);
}

// A helper's screen belongs to one server: once that server is gone, whatever server later
// takes the display's number is never attached to, and the failure is not a passing one.
TEST(XServerTrust, TheSessionsServerGoneIsNeverReplaced) {
  // A number servers picking their own do not reach, so that nobody else takes it between the
  // two servers.
  auto first = std::make_unique<testenv::Xvfb>(fmt::format(":{}", freeDisplay(750)), "320x200x24");
  ASSERT_TRUE(first->ok());
  const std::string display = first->display();
  X11Options opt;
  opt.display = display;
  opt.server = first->pid();
  opt.reopen = false;
  opt.useShm = false;
  auto dev = makeX11(base::discardLogger(), opt);
  ASSERT_TRUE(dev.screen->capture(Rect{0, 0, 16, 16})) << "the session's own server";

  first->stop();
  testenv::Xvfb second(display, "320x200x24");
  ASSERT_TRUE(second.ok());
  // The first capture meets the loss itself; from then on it is final, new server or not.
  EXPECT_FALSE(dev.screen->capture(Rect{0, 0, 16, 16}));
  for (int i = 0; i < 3; ++i) {
    auto got = dev.screen->capture(Rect{0, 0, 16, 16});
    ASSERT_FALSE(got);
    EXPECT_FALSE(isTemporary(got.error())) << got.error().text();
  }
}

}  // namespace
}  // namespace tolvo::platform
