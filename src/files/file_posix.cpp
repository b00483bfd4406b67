#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "files/file.h"

namespace tolvo::files {

File::~File() {
  if (h_ >= 0) ::close(h_);
}
File::File(File&& o) noexcept : h_(std::exchange(o.h_, -1)) {}
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (h_ >= 0) ::close(h_);
    h_ = std::exchange(o.h_, -1);
  }
  return *this;
}

bool File::isOpen() const { return h_ >= 0; }

base::Result<std::size_t> File::read(std::span<std::uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(h_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return base::fail(base::Error::fromErrno(errno));
  }
}

base::Status File::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(h_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::Error::fromErrno(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return base::ok();
}

base::Result<std::int64_t> File::size() const {
  struct stat st{};
  if (::fstat(h_, &st) != 0) return base::fail(base::Error::fromErrno(errno));
  return static_cast<std::int64_t>(st.st_size);
}

base::Result<bool> File::isDirectory() const {
  struct stat st{};
  if (::fstat(h_, &st) != 0) return base::fail(base::Error::fromErrno(errno));
  return S_ISDIR(st.st_mode);
}

base::Status File::close() {
  int h = std::exchange(h_, -1);
  if (h >= 0 && ::close(h) != 0 && errno != EINTR) return base::fail(base::Error::fromErrno(errno));
  return base::ok();
}

base::Result<File> openRead(const std::filesystem::path& p) {
  // Non-blocking so that a FIFO given as a file cannot hold the caller; reads are made blocking
  // again once it is known to be open.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return base::fail(base::Error::fromErrno(errno));
  File f(fd);
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return f;
}

base::Result<File> createNew(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::fail(base::Error::fromErrno(errno));
  return File(fd);
}

base::Status moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return base::ok();
  }
  if (errno != EINVAL && errno != ENOSYS) return base::fail(base::Error::fromErrno(errno));
  // File systems without the flag: a hard link refuses a taken name just the same.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return base::ok();
  }
  return base::fail(base::Error::fromErrno(errno));
}

void removeQuietly(const std::filesystem::path& p) { ::unlink(p.c_str()); }

}  // namespace tolvo::files
