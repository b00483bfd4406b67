#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

#include "nirvel/hidden.h"
#include "nirvel/hidden_linux.h"
#include "nirvel/posix_fd.h"

extern char** environ;

namespace tolvo::nirvel {
namespace {

// posix_spawn's file actions and attributes, released on every path.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

// Moves `from` onto `to` (a copy without close-on-exec); -1 opens /dev/null there.
int place(int from, int to, int flags) noexcept {
  if (from < 0) {
    int fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) return errno;
    if (fd != to) {
      if (::dup2(fd, to) < 0) return errno;
      ::close(fd);
    } else if (::fcntl(fd, F_SETFD, 0) != 0) {
      return errno;
    }
    return 0;
  }
  if (from == to) return ::fcntl(from, F_SETFD, 0) == 0 ? 0 : errno;
  return ::dup2(from, to) < 0 ? errno : 0;
}

std::string statusText(int status) {
  if (WIFEXITED(status)) return fmt::format("código de salida {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("terminado por la señal {}", WTERMSIG(status));
  return fmt::format("estado de salida {}", status);
}

}  // namespace

void defaultSignals(sigset_t& all) {
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
}

int prepareChild(const ChildSetup& setup) noexcept {
  // Dispositions first, then the mask: nothing arrives while a handler of the parent is set.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) return errno;

  // The three standard descriptors may sit anywhere, even on 0 to 2 in another order: copy
  // them above the range first, then into place.
  int src[3] = {setup.in, setup.out, setup.err};
  for (int& fd : src) {
    if (fd >= 0 && fd <= 2) {
      int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (high < 0) return errno;
      fd = high;
    }
  }
  if (int e = place(src[0], 0, O_RDONLY)) return e;
  if (int e = place(src[1], 1, O_WRONLY)) return e;
  if (int e = place(src[2], 2, O_WRONLY)) return e;
  if (setup.keep > 2) {
    if (setup.keep > 3) ::syscall(SYS_close_range, 3u, unsigned(setup.keep - 1), 0u);
    ::syscall(SYS_close_range, unsigned(setup.keep + 1), ~0u, 0u);
  } else {
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
  }

  if (setup.as != nullptr) {
    const ChildIdentity& id = *setup.as;
    if (::setgroups(id.groups.size(), id.groups.data()) != 0) return errno;
    if (::setgid(id.gid) != 0) return errno;
    if (::setuid(id.uid) != 0) return errno;
    if (::chdir(id.home.c_str()) != 0 && ::chdir("/") != 0) return errno;
  }
  return 0;
}

base::Status hidden(std::string_view program, const std::vector<std::string>& arguments) {
  std::string prog(program);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return base::fail(hiddenFailure(program, base::Error::fromErrno(errno).text(), ""));
  }
  PosixFd readEnd(fds[0]);
  PosixFd writeEnd(fds[1]);

  SpawnActions sa;
  // dup2 clears close-on-exec on the copies only: the child keeps fd 1 and 2, nothing else.
  posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sa.actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&sa.actions, writeEnd.get(), 2);

  std::vector<char*> argv;
  argv.push_back(prog.data());
  std::vector<std::string> args = arguments;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Nothing of the service beyond the three standard descriptors, and its blocked SIGTERM and
  // SIGINT are not the child's business.
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  defaultSignals(all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, prog.c_str(), &sa.actions, &sa.attr, argv.data(), environ);
  writeEnd.reset();
  if (rc != 0) return base::fail(hiddenFailure(program, base::Error::fromErrno(rc).text(), ""));

  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  readEnd.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return base::fail(hiddenFailure(program, base::Error::fromErrno(errno).text(), output));
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return base::ok();
  return base::fail(hiddenFailure(program, statusText(status), output));
}

}  // namespace tolvo::nirvel
