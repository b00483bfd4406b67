#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "nirvel/logfile.h"

namespace tolvo::nirvel {

void LogHandleTraits::close(std::intptr_t h) {
  ::close(static_cast<int>(h));
}

base::Status LogFile::write(std::string_view data) {
  int fd = static_cast<int>(handle_.get());
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail("no se pudo escribir en el registro", base::Error::fromErrno(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::ok();
}

base::Result<LogFile> openLogFile(const std::string& path, std::uint64_t limit) {
  for (int round = 0; round < 2; ++round) {
    // O_NOFOLLOW refuses a symbolic link in place of the log (ELOOP); O_NONBLOCK keeps a FIFO
    // planted there from blocking the open (ENXIO) and does nothing to a regular file. Both
    // cases are treated like a file that fails the checks.
    int fd = ::open(path.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0 && errno != ELOOP && errno != ENXIO) {
      return base::fail("no se pudo abrir el registro " + path, base::Error::fromErrno(errno));
    }
    if (fd >= 0) {
      LogFile file(fd);
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        return base::fail("no se pudo abrir el registro " + path, base::Error::fromErrno(errno));
      }
      if (S_ISREG(st.st_mode) && st.st_nlink == 1 &&
          static_cast<std::uint64_t>(st.st_size) <= limit) {
        return file;
      }
    }
    // Unlinking removes the planted name only: a link's target, or the other names of a hard
    // link, keep their content.
    if (::unlink(path.c_str()) != 0) {
      return base::fail("no se pudo borrar el registro " + path, base::Error::fromErrno(errno));
    }
  }
  return base::fail("no se pudo abrir el registro " + path);
}

}  // namespace tolvo::nirvel
