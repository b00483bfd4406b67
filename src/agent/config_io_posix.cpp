#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "agent/config_io.h"

namespace tolvo::agent::detail {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

base::Result<std::string> readWholeFile(const std::string& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return base::fail(base::Error::fromErrno(errno, "no se pudo abrir " + path));
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::Error::fromErrno(errno, "no se pudo leer " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

base::Status writePrivateFile(const std::string& path, std::string_view data) {
  Fd f;
  f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (f.fd < 0) return base::fail(base::Error::fromErrno(errno, "no se pudo crear " + path));
  // A file left by someone else keeps its old mode through O_TRUNC; the secret must not.
  if (::fchmod(f.fd, 0600) != 0) {
    return base::fail(base::Error::fromErrno(errno, "no se pudo proteger " + path));
  }
  while (!data.empty()) {
    ssize_t n = ::write(f.fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::Error::fromErrno(errno, "no se pudo escribir " + path));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Without this a crash soon after the rename can leave an empty config.json behind.
  if (::fsync(f.fd) != 0) {
    return base::fail(base::Error::fromErrno(errno, "no se pudo escribir " + path));
  }
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0)
    return base::fail(base::Error::fromErrno(errno, "no se pudo escribir " + path));
  return base::ok();
}

base::Status replaceFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return base::fail(base::Error::fromErrno(errno, "no se pudo reemplazar " + to));
  }
  return base::ok();
}

void removeFile(const std::string& path) {
  ::unlink(path.c_str());
}

std::string programDataDir() {
  const char* v = std::getenv("ProgramData");
  if (v != nullptr && *v != '\0') return v;
  return "/var/lib";
}

char pathSeparator() {
  return '/';
}

}  // namespace tolvo::agent::detail
