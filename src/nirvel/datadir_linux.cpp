#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "base/timefmt.h"
#include "nirvel/datadir.h"
#include "nirvel/posix_fd.h"

namespace tolvo::nirvel {
namespace {

base::Error errnoError() {
  return base::Error::fromErrno(errno);
}

base::Status moveAside(const std::string& path) {
  std::string aside = asideName(path, base::unixNanos(std::chrono::system_clock::now()));
  // rename() moves a symbolic link itself, never its target, and replaces a file of that name.
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    return base::fail(fmt::format("carpeta {} no confiable y no se pudo apartar", path),
                      errnoError());
  }
  return base::ok();
}

// Writes owner and mode onto the folder through a descriptor that cannot be a link, so that a
// swap of the name after the checks cannot redirect the change to another object.
base::Status protect(const std::string& path, const Protection& protection,
                     const OwnerTest& trusted) {
  auto failed = [&](base::Error cause) {
    return base::fail(fmt::format("no se pudo proteger {}", path), std::move(cause));
  };
  PosixFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return failed(errnoError());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errnoError());
  // Our own uid covers the folder just made; anything else must pass the owner test again.
  if (!S_ISDIR(st.st_mode) || (st.st_uid != ::geteuid() && !trusted(std::to_string(st.st_uid)))) {
    return failed(base::Error("la carpeta cambió durante la comprobación"));
  }
  if (::fchown(fd.get(), ::geteuid(), ::getegid()) != 0) return failed(errnoError());
  if (::fchmod(fd.get(), protection.mode) != 0) return failed(errnoError());
  return base::ok();
}

}  // namespace

PathStyle nativePathStyle() {
  return PathStyle::Posix;
}

bool isTrustedOwner(const std::string& owner) {
  return owner == "0" || owner == std::to_string(::geteuid());
}

base::Result<std::string> BaseDataDir() {
  const char* programData = std::getenv("ProgramData");
  std::string root = (programData != nullptr && *programData != '\0') ? programData : "/var/lib";
  return cleanPath(root + "/Tolvo", PathStyle::Posix);
}

base::Status ensureSecureDir(const std::string& path, const Protection& protection,
                             const OwnerTest& trusted) {
  // A second round only when another process created the folder between our look and our
  // mkdir (the service and a helper starting together); its folder is then checked like any.
  for (int round = 0;; ++round) {
    struct stat st {};
    bool exists = false;
    if (::lstat(path.c_str(), &st) == 0) {
      // lstat reports a link as a link, so only a real folder passes.
      if (S_ISDIR(st.st_mode) && trusted(std::to_string(st.st_uid))) {
        exists = true;
      } else if (auto moved = moveAside(path); !moved) {
        return moved;
      }
    }
    if (!exists && ::mkdir(path.c_str(), protection.mode) != 0) {
      int err = errno;
      if (err == EEXIST && round == 0) continue;
      return base::fail(fmt::format("no se pudo crear {}", path), base::Error::fromErrno(err));
    }
    return protect(path, protection, trusted);
  }
}

std::string InstallDir() {
  return "/opt/tolvo-nirvel";
}
std::string ExePath() {
  return InstallDir() + "/tolvo-nirvel";
}

}  // namespace tolvo::nirvel
