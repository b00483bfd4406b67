#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

#include "nirvel/hidden.h"
#include "nirvel/posix_fd.h"

extern char** environ;

namespace tolvo::nirvel {
namespace {

// posix_spawn's file actions and attributes, released on every path.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

std::string statusText(int status) {
  if (WIFEXITED(status)) return fmt::format("código de salida {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("terminado por la señal {}", WTERMSIG(status));
  return fmt::format("estado de salida {}", status);
}

}  // namespace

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

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, prog.c_str(), &sa.actions, nullptr, argv.data(), environ);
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
