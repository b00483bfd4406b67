#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "wallpaper/wallpaper.h"

namespace tolvo::wallpaper {

namespace fs = std::filesystem;

namespace {

// A folder of this user's own (an account such as "nobody" has a home that does not exist).
bool mine(const char* dir) {
  struct stat st {};
  return dir && dir[0] == '/' && ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::geteuid();
}

}  // namespace

fs::path stateFolder() {
  // The counterpart of the local application data folder: the user's data folder.
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && d[0] == '/') return fs::path(d) / "Tolvo";
  if (const char* h = std::getenv("HOME"); mine(h))
    return fs::path(h) / ".local" / "share" / "Tolvo";
  // The temporary folder is everyone's: the user's number keeps the name apart, and
  // makeOwnerFolder refuses a folder someone else made there first.
  std::error_code ec;
  return fs::temp_directory_path(ec) / ("Tolvo-" + std::to_string(::geteuid()));
}

base::Status makeOwnerFolder(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::fail(base::Error::fromErrno(errno, "no se pudo crear " + dir.string()));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return base::fail(dir.string() + " no es una carpeta del usuario");
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return base::fail(base::Error::fromErrno(errno, "no se pudo proteger " + dir.string()));
  }
  return base::ok();
}

base::Status writeOwnerFile(const fs::path& file, std::span<const std::uint8_t> data) {
  // A fresh file renamed into place: a link planted at the name is replaced, never followed.
  fs::path tmp = file;
  tmp += ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return base::fail(base::Error::fromErrno(errno, "no se pudo escribir " + file.string()));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::fail(base::Error::fromErrno(err, "no se pudo escribir " + file.string()));
    }
    done += std::size_t(n);
  }
  bool good = ::fchmod(fd, 0600) == 0;
  good = ::close(fd) == 0 && good;
  if (!good || ::rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::fail(base::Error::fromErrno(err, "no se pudo escribir " + file.string()));
  }
  return base::ok();
}

}  // namespace tolvo::wallpaper
