// Helpers on Linux: posix_spawn with a pipe as standard input and the session's display in the
// environment; the helper keeps the service's rights. Every local user can read any process's
// command line in /proc, so the session token never goes there: it travels in the helper's
// environment (TOLVO_TOKEN), which only the helper's own user can read.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "nirvel/helper_env.h"
#include "nirvel/helpers.h"
#include "nirvel/posix_fd.h"

extern char** environ;

namespace tolvo::nirvel {
namespace {

base::Error sysError(std::string_view what) {
  return base::Error::fromErrno(errno, std::string(what));
}

class LinuxHelper final : public HelperProcess {
 public:
  LinuxHelper(pid_t pid, PosixFd input, PosixFd pidfd)
      : pid_(pid), input_(std::move(input)), pidfd_(std::move(pidfd)) {}
  ~LinuxHelper() override {
    // A helper still running when the table goes away is left to run; only its exit is lost.
  }

  long pid() const override { return long(pid_); }

  base::Status write(std::string_view data, std::stop_token stop) override {
    std::lock_guard lock(mu_);
    if (!input_) return base::fail("ayudante cerrado");
    // The pipe is non-blocking on this side: a full one is waited for together with the stop.
    PosixFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::stop_callback onStop(stop, [fd = wake.get()] {
      uint64_t one = 1;
      [[maybe_unused]] auto r = ::write(fd, &one, sizeof one);
    });
    while (!data.empty()) {
      ssize_t n = ::write(input_.get(), data.data(), data.size());
      if (n >= 0) {
        data.remove_prefix(size_t(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return base::fail(sysError("escribir al ayudante"));
      pollfd fds[2] = {{input_.get(), POLLOUT, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        return base::fail(sysError("escribir al ayudante"));
      }
      if (fds[1].revents & POLLIN) return base::fail("el ayudante no lee sus órdenes");
    }
    return base::ok();
  }

  void kill() override {
    // Through the pidfd: the number may already belong to another process once it is reaped.
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) != 0 &&
        errno == ENOSYS) {
      ::kill(pid_, SIGKILL);
    }
  }

  std::optional<int> wait(std::stop_token stop) override {
    PosixFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::stop_callback onStop(stop, [fd = wake.get()] {
      uint64_t one = 1;
      [[maybe_unused]] auto r = ::write(fd, &one, sizeof one);
    });
    while (true) {
      pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (fds[1].revents & POLLIN) return std::nullopt;
      if (n > 0) break;
      if (n < 0) break;  // pidfd broken: fall back to a blocking wait
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
  }

  void closeInput() override {
    std::lock_guard lock(mu_);
    input_.reset();
  }

 private:
  pid_t pid_;
  std::mutex mu_;
  PosixFd input_;  // guarded by mu_
  PosixFd pidfd_;
};

class LinuxLauncher final : public Launcher {
 public:
  LinuxLauncher() {
    // Writing to a helper that has just died must fail, not end the service.
    ::signal(SIGPIPE, SIG_IGN);
  }

  base::Result<std::unique_ptr<HelperProcess>> start(const LaunchSpec& launch) override {
    HelperLaunch plan = linuxHelperLaunch(launch.args);
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("DISPLAY=") || v.starts_with(std::string(kTokenVariable) + "=")) continue;
      env.emplace_back(v);
    }
    env.push_back(fmt::format("DISPLAY=:{}", launch.session));
    if (plan.token) env.push_back(std::string(kTokenVariable) + "=" + *plan.token);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail("CreatePipe", sysError("pipe"));
    PosixFd readEnd(fds[0]);
    PosixFd writeEnd(fds[1]);
    // Only the service's end: the helper reads its standard input blocking.
    ::fcntl(writeEnd.get(), F_SETFL, ::fcntl(writeEnd.get(), F_GETFL) | O_NONBLOCK);

    std::vector<char*> argv;
    std::string exe = launch.exe;
    argv.push_back(exe.data());
    for (auto& a : plan.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, readEnd.get(), 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    readEnd.reset();
    if (rc != 0) {
      errno = rc;
      return base::fail("CreateProcessAsUser", sysError(exe));
    }
    PosixFd pidfd(int(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
      auto err = sysError("pidfd_open");
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return base::fail(err);
    }
    return std::unique_ptr<HelperProcess>(
        std::make_unique<LinuxHelper>(pid, std::move(writeEnd), std::move(pidfd)));
  }
};

}  // namespace

std::unique_ptr<Launcher> makeLauncher() {
  return std::make_unique<LinuxLauncher>();
}

}  // namespace tolvo::nirvel
