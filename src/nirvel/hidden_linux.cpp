#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "nirvel/hidden.h"
#include "nirvel/hidden_linux.h"
#include "nirvel/posix_fd.h"

extern char** environ;

namespace tolvo::nirvel {
namespace {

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

base::Result<pid_t> spawnClean(const std::string& exe, char* const argv[], char* const envp[],
                               ChildSetup setup) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::fail(base::Error::fromErrno(errno));
  PosixFd reportRead(report[0]);
  PosixFd reportWrite(report[1]);
  setup.keep = reportWrite.get();
  pid_t pid = ::fork();
  if (pid < 0) return base::fail(base::Error::fromErrno(errno));
  if (pid == 0) {
    int err = prepareChild(setup);
    if (err == 0) {
      ::execve(exe.c_str(), argv, envp);
      err = errno;
    }
    [[maybe_unused]] auto w = ::write(setup.keep, &err, sizeof err);
    ::_exit(127);
  }
  reportWrite.reset();
  int childErr = 0;
  ssize_t n;
  while ((n = ::read(reportRead.get(), &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  if (n == ssize_t(sizeof childErr)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return base::fail(base::Error::fromErrno(childErr));
  }
  return pid;
}

std::string searchPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::istringstream in(dirs);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return program;
}

base::Status hidden(std::string_view program, const std::vector<std::string>& arguments) {
  std::string prog(program);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return base::fail(hiddenFailure(program, base::Error::fromErrno(errno).text(), ""));
  }
  PosixFd readEnd(fds[0]);
  PosixFd writeEnd(fds[1]);

  std::string exe = searchPath(prog);
  std::vector<char*> argv;
  argv.push_back(prog.data());
  std::vector<std::string> args = arguments;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Standard input empty, both outputs into the pipe, nothing else of the service.
  ChildSetup setup;
  setup.out = writeEnd.get();
  setup.err = writeEnd.get();
  auto started = spawnClean(exe, argv.data(), environ, setup);
  writeEnd.reset();
  if (!started) return base::fail(hiddenFailure(program, started.error().text(), ""));
  const pid_t pid = *started;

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
