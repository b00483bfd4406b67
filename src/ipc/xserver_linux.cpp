#include "ipc/xserver_linux.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace tolvo::ipc {
namespace {

std::optional<uint32_t> displayNumber(std::string_view name) {
  if (name.size() < 2 || name[0] != 'X') return std::nullopt;
  uint32_t n = 0;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint32_t(c - '0');
    if (n > 1'000'000) return std::nullopt;
  }
  return n;
}

}  // namespace

std::string xSocketPath(uint32_t display) {
  return fmt::format("{}/X{}", kXSocketDir, display);
}

std::optional<XServer> xServerOf(uint32_t display) {
  const std::string path = xSocketPath(display);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking: a listener that never accepts, its backlog full, must not hold up whoever
  // asks (a unix socket's connect then fails at once instead of waiting).
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  ucred cred{};
  socklen_t len = sizeof cred;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
  ::close(fd);
  if (!ok || cred.pid <= 0) return std::nullopt;
  // A file swapped in between the lstat and the connect belongs to whoever could swap it (its
  // owner, in the sticky folder); reading the owner again keeps the pair consistent.
  struct stat again {};
  if (::lstat(path.c_str(), &again) != 0 || again.st_ino != st.st_ino) return std::nullopt;
  if (cred.uid != st.st_uid && cred.uid != 0) return std::nullopt;
  return XServer{display, cred.pid, cred.uid, st.st_uid};
}

std::vector<uint32_t> xDisplayNumbers() {
  std::vector<uint32_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(kXSocketDir, ec)) {
    if (auto n = displayNumber(e.path().filename().string())) out.push_back(*n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<uint32_t> displaysOwnedBy(uid_t uid) {
  std::vector<uint32_t> out;
  for (uint32_t d : xDisplayNumbers()) {
    if (auto s = xServerOf(d); s && s->owner == uid) out.push_back(d);
  }
  return out;
}

int sessionOfUser(const std::vector<uint32_t>& owned, int envDisplay) {
  if (owned.empty()) return -1;
  if (envDisplay >= 0 &&
      std::find(owned.begin(), owned.end(), uint32_t(envDisplay)) != owned.end()) {
    return envDisplay;
  }
  return int(owned.front());
}

}  // namespace tolvo::ipc
