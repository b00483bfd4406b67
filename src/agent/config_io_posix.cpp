#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/config_io.h"
#include "base/unique_handle.h"

namespace tolvo::agent::detail {

base::Result<std::string> readWholeFile(const std::string& path) {
  base::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return base::fail(base::Error::fromErrno(errno, "no se pudo abrir " + path));
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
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
  base::UniqueFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!f) return base::fail(base::Error::fromErrno(errno, "no se pudo crear " + path));
  // A file left by someone else keeps its old mode through O_TRUNC; the secret must not.
  if (::fchmod(f.get(), 0600) != 0) {
    return base::fail(base::Error::fromErrno(errno, "no se pudo proteger " + path));
  }
  while (!data.empty()) {
    ssize_t n = ::write(f.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::Error::fromErrno(errno, "no se pudo escribir " + path));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Without this a crash soon after the rename can leave an empty config.json behind.
  if (::fsync(f.get()) != 0) {
    return base::fail(base::Error::fromErrno(errno, "no se pudo escribir " + path));
  }
  int fd = f.release();
  if (::close(fd) != 0)
    return base::fail(base::Error::fromErrno(errno, "no se pudo escribir " + path));
  return base::ok();
}

base::Status replaceFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return base::fail(base::Error::fromErrno(errno, "no se pudo reemplazar " + to));
  }
  // The rename lives in the folder's entries; until they reach the disk a crash can bring back
  // the old file, or none at all.
  const auto slash = to.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : to.substr(0, slash);
  base::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d || ::fsync(d.get()) != 0) {
    return base::fail(base::Error::fromErrno(errno, "no se pudo asegurar en el disco " + to));
  }
  return base::ok();
}

std::string uniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  return std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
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
