// Starting the updater on Linux. Under systemd the service's control group is killed when the
// updater stops the service, so the updater runs as a unit of its own; started any other way
// (a terminal, a test supervisor) it leaves the service's session and process group and is
// handed to init, so that the service's end takes nothing of it along.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "nirvel/hidden.h"
#include "nirvel/hidden_linux.h"
#include "nirvel/posix_fd.h"
#include "nirvel/selfupdate.h"

extern char** environ;

namespace tolvo::nirvel {
namespace {

base::Status startDetached(std::string exe, std::string arg, std::string dir) {
  char* argv[] = {exe.data(), arg.data(), nullptr};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::fail(base::Error::fromErrno(errno));
  PosixFd reportRead(report[0]);
  PosixFd reportWrite(report[1]);
  ChildSetup setup;
  setup.keep = reportWrite.get();
  pid_t middle = ::fork();
  if (middle < 0) return base::fail(base::Error::fromErrno(errno));
  if (middle == 0) {
    int err = 0;
    if (::setsid() < 0) {
      err = errno;
    } else {
      pid_t child = ::fork();
      if (child < 0) {
        err = errno;
      } else if (child == 0) {
        err = prepareChild(setup);
        if (err == 0 && ::chdir(dir.c_str()) != 0) err = errno;
        if (err == 0) {
          ::execve(exe.c_str(), argv, environ);
          err = errno;
        }
        [[maybe_unused]] auto w = ::write(setup.keep, &err, sizeof err);
        ::_exit(127);
      } else {
        ::_exit(0);
      }
    }
    [[maybe_unused]] auto w = ::write(setup.keep, &err, sizeof err);
    ::_exit(127);
  }
  reportWrite.reset();
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  int childErr = 0;
  ssize_t n;
  // End of file without a word: the program is running.
  while ((n = ::read(reportRead.get(), &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  if (n == ssize_t(sizeof childErr)) return base::fail(base::Error::fromErrno(childErr));
  return base::ok();
}

bool underSystemd() {
  const char* id = std::getenv("INVOCATION_ID");
  return id != nullptr && *id != '\0' && ::access("/run/systemd/system", F_OK) == 0;
}

}  // namespace

base::Status ApplyUpdate(const std::string& file, const std::string& version) {
  const std::string prefix = "no se pudo lanzar el actualizador";
  // The download is written readable by its owner only; the updater must be able to run.
  if (::chmod(file.c_str(), 0700) != 0) {
    return base::fail(prefix, base::Error::fromErrno(errno, file));
  }
  const std::string dir = std::filesystem::path(file).parent_path().string();
  const std::string arg = "--actualizar-servicio=" + version;
  base::Status st = underSystemd()
                        ? hidden("systemd-run", {"--quiet", "--collect", "--no-block",
                                                 "--working-directory=" + dir, file, arg})
                        : startDetached(file, arg, dir);
  if (!st) return base::fail(prefix, st.error());
  return base::ok();
}

}  // namespace tolvo::nirvel
