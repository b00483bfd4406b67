// Linux: the helper runs as the display's owner, so that user's identity is its own. A helper
// that runs as root serves the login screen, where nobody is logged on: it acts as nobody's
// user and refuses what needs one.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <thread>

#include "base/text.h"
#include "files/names.h"
#include "files/userfiles.h"
#include "platform/x11.h"

namespace tolvo::files {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kUserDirsCap = 64 * 1024;
constexpr std::size_t kMountInfoCap = 4 * 1024 * 1024;

// mountinfo writes space, tab, newline and backslash as three octal digits ("\040").
std::string decodeOctal(std::string_view s) {
  auto octal = [&](std::size_t k) { return s[k] >= '0' && s[k] <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && octal(i + 1) &&
        octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string homeOf(uid_t uid) {
  struct passwd pw{};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir) {
    return res->pw_dir;
  }
  return {};
}

// Volume labels by device: the links of /dev/disk/by-label name their device.
std::map<std::string, std::string> labelsByDevice() {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it("/dev/disk/by-label", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    auto target = fs::canonical(it->path(), e2);
    if (e2) continue;
    out[target.string()] = it->path().filename().string();
  }
  return out;
}

std::string udevUnescape(std::string s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool within(const fs::path& p, const fs::path& dir) {
  auto d = dir.begin();
  auto i = p.begin();
  for (; d != dir.end(); ++d, ++i) {
    if (d->empty()) continue;
    if (i == p.end() || *i != *d) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> readSmallFile(const fs::path& p, std::size_t cap) {
  // A link is followed (dotfile managers link these files), but what it reaches must be a
  // plain file: opening does not wait for a FIFO's writer, and a device is refused unread.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::fail(base::Error::fromErrno(errno, "no se puede leer " + p.string()));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::fail(p.string() + " no es un archivo corriente");
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::fail(base::Error::fromErrno(err, "no se puede leer " + p.string()));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > cap) {
      ::close(fd);
      return base::fail(p.string() + " es demasiado grande");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::map<std::string, std::string> parseUserDirs(std::string_view text, std::string_view home) {
  std::map<std::string, std::string> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = base::trimSpace(line);
    if (l.empty() || l.front() == '#') continue;
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(l.substr(0, eq));
    std::string_view v = l.substr(eq + 1);
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
    v = v.substr(1, v.size() - 2);
    std::string value;
    if (v.starts_with("$HOME")) {
      value = std::string(home) + std::string(v.substr(5));
    } else if (v.starts_with("/")) {
      value = std::string(v);
    } else {
      continue;  // relative values are not allowed
    }
    // Shell escapes of the format: \" \\ \$ \`.
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped.push_back(value[i]);
    }
    out[key] = unescaped;
  }
  return out;
}

std::vector<Mount> parseMountInfo(std::string_view text) {
  std::vector<Mount> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    auto f = fields(line);
    // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
    std::size_t dash = 0;
    for (std::size_t i = 6; i < f.size(); ++i) {
      if (f[i] == "-") {
        dash = i;
        break;
      }
    }
    if (f.size() < 5 || dash == 0 || dash + 1 >= f.size()) continue;
    Mount m;
    m.device = std::string(f[2]);
    m.root = decodeOctal(f[3]);
    m.mountPoint = decodeOctal(f[4]);
    m.fsType = std::string(f[dash + 1]);
    m.source = dash + 2 < f.size() ? decodeOctal(f[dash + 2]) : std::string();
    out.push_back(std::move(m));
  }
  return out;
}

bool isDriveMount(const Mount& m) {
  static const std::vector<std::string_view> kDisk = {
      "ext2", "ext3", "ext4", "xfs", "btrfs", "vfat", "exfat", "ntfs", "ntfs3", "fuseblk", "f2fs",
      "jfs", "reiserfs", "hfsplus", "udf", "iso9660", "zfs"};
  static const std::vector<std::string_view> kNetwork = {"nfs", "nfs4", "cifs", "smb3", "smbfs"};
  bool disk = std::find(kDisk.begin(), kDisk.end(), m.fsType) != kDisk.end();
  bool network = std::find(kNetwork.begin(), kNetwork.end(), m.fsType) != kNetwork.end();
  if (!disk && !network) return false;
  if (disk && m.fsType != "zfs" && !m.source.starts_with("/dev/")) return false;
  if (m.root != "/") return false;  // a bind mount of a folder: its file system shows elsewhere
  const fs::path mp(m.mountPoint);
  for (std::string_view sys : {"/boot", "/proc", "/sys", "/dev", "/snap", "/var/lib", "/efi"}) {
    if (within(mp, fs::path(sys))) return false;
  }
  if (within(mp, "/run") && !within(mp, "/run/media")) return false;
  return true;
}

bool userOwnsFolder(const fs::path& dir, const fs::path& home, std::uint32_t uid) {
  std::error_code ec;
  const auto realHome = fs::weakly_canonical(home, ec);
  if (ec) return false;
  auto real = fs::weakly_canonical(dir, ec);
  if (ec) return false;
  if (within(real, realHome) && real != realHome) return true;
  struct stat st{};
  return ::stat(real.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

std::string readUserDirs(const fs::path& home) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path config = xdg && *xdg == '/' ? fs::path(xdg) : home / ".config";
  auto text = readSmallFile(config / "user-dirs.dirs", kUserDirsCap);
  return text ? *text : std::string();
}

std::vector<platform::FileRoot> linuxFileRoots(const fs::path& home, std::uint32_t uid,
                                               std::string_view mountInfo, const fs::path& usersDir) {
  std::vector<platform::FileRoot> out;
  if (!home.empty()) {
    std::error_code ec;
    const auto realHome = fs::canonical(home, ec);
    auto dirs = parseUserDirs(readUserDirs(home), home.string());
    struct Want {
      const char* name;
      const char* key;
      const char* fallback;
    };
    for (const Want& w : {Want{"Escritorio", "XDG_DESKTOP_DIR", "Desktop"},
                          Want{"Documentos", "XDG_DOCUMENTS_DIR", "Documents"},
                          Want{"Descargas", "XDG_DOWNLOAD_DIR", "Downloads"},
                          Want{"Imágenes", "XDG_PICTURES_DIR", "Pictures"}}) {
      auto it = dirs.find(w.key);
      fs::path p = it != dirs.end() ? fs::path(it->second) : home / w.fallback;
      std::error_code e2;
      auto real = fs::canonical(p, e2);
      if (e2 || real == realHome) continue;  // XDG's way of saying "none" is the home itself
      struct stat st{};
      if (::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      // A folder elsewhere must be the user's own: a planted line cannot offer another user's.
      if (!userOwnsFolder(real, home, uid)) continue;
      out.push_back({.name = w.name, .path = pathUtf8(p), .kind = "folder", .label = "", .free = 0, .total = 0});
    }
  }

  auto labels = labelsByDevice();
  std::vector<std::string> seen;
  for (const auto& m : parseMountInfo(mountInfo)) {
    if (!isDriveMount(m)) continue;
    if (std::find(seen.begin(), seen.end(), m.device) != seen.end()) continue;
    seen.push_back(m.device);
    platform::FileRoot r;
    r.path = m.mountPoint;
    r.kind = "drive";
    auto base = fs::path(m.mountPoint).filename().string();
    r.name = base.empty() ? m.mountPoint : base;
    struct statvfs v{};
    if (::statvfs(m.mountPoint.c_str(), &v) == 0) {
      r.free = static_cast<std::int64_t>(v.f_bavail) * static_cast<std::int64_t>(v.f_frsize);
      r.total = static_cast<std::int64_t>(v.f_blocks) * static_cast<std::int64_t>(v.f_frsize);
    }
    std::error_code ec;
    if (m.source.starts_with("/dev/")) {
      auto dev = fs::canonical(m.source, ec);
      if (!ec) {
        if (auto it = labels.find(dev.string()); it != labels.end()) r.label = udevUnescape(it->second);
      }
    }
    out.push_back(std::move(r));
  }

  std::error_code ec;
  if (fs::is_directory(usersDir, ec)) {
    out.push_back({.name = "Usuarios", .path = usersDir.string(), .kind = "folder", .label = "", .free = 0, .total = 0});
  }
  return out;
}

namespace {
std::optional<uid_t> displayOwner();
}  // namespace

std::vector<platform::FileRoot> fileRoots() {
  std::string mounts;
  if (auto t = readSmallFile("/proc/self/mountinfo", kMountInfoCap)) mounts = std::move(*t);
  uid_t uid = geteuid();
  if (uid == 0) uid = displayOwner().value_or(0);
  // The login screen's helper has no user of its own to offer.
  std::string home = uid == 0 ? std::string() : homeOf(uid);
  return linuxFileRoots(home, uid, mounts, "/home");
}

bool hiddenFile(const fs::directory_entry& e) {
  auto name = e.path().filename().string();
  return !name.empty() && name.front() == '.';
}

namespace {

constexpr const char* kNoUser =
    "no hay ningún usuario con la sesión iniciada en este equipo: la pantalla es la de inicio de "
    "sesión";

// The owner of the X server the helper serves; 0 (root) means the login screen.
std::optional<uid_t> displayOwner() {
  pid_t server = platform::sessionXServer();
  if (server <= 0) return std::nullopt;
  struct stat st{};
  if (::stat(("/proc/" + std::to_string(server)).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

// The raw system calls change the calling thread alone (glibc's wrappers of setgroups would
// change every thread of the process).
base::Status switchThread(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) {
    return base::fail(base::Error::fromErrno(errno, "no se pueden tomar los grupos del usuario"));
  }
  ::syscall(SYS_setfsgid, gid);
  ::syscall(SYS_setfsuid, uid);
  // Both calls answer with the previous value; asking again tells whether they took.
  if (static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))) != uid ||
      static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) != gid) {
    return base::fail("no se puede tomar la identidad del usuario");
  }
  return base::ok();
}

}  // namespace

base::Status asUserOnThread(std::uint32_t uid, std::uint32_t gid,
                            const std::function<base::Status()>& action) {
  std::vector<gid_t> groups(64);
  int n = static_cast<int>(groups.size());
  struct passwd pw{};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res) {
    if (getgrouplist(res->pw_name, gid, groups.data(), &n) < 0) {
      groups.resize(static_cast<std::size_t>(n));
      (void)getgrouplist(res->pw_name, gid, groups.data(), &n);
    }
    groups.resize(static_cast<std::size_t>(std::max(n, 0)));
  } else {
    groups = {gid};
  }
  base::Status result = base::ok();
  // A thread of its own that ends with the action, so that no later work runs as the user.
  std::thread t([&] {
    if (auto st = switchThread(uid, gid, groups); !st) {
      result = st;
      return;
    }
    result = action();
  });
  t.join();
  return result;
}

base::Status impersonate() {
  if (geteuid() != 0) return base::ok();  // the helper is the session's user already
  auto owner = displayOwner();
  if (!owner || *owner == 0) return base::fail(kNoUser);
  struct passwd pw{};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(*owner, &pw, buf.data(), buf.size(), &res) != 0 || !res) return base::fail(kNoUser);
  return switchThread(*owner, res->pw_gid, {res->pw_gid});
}

base::Status asSessionUser(const std::function<base::Status()>& action) {
  if (geteuid() != 0) return action();
  auto owner = displayOwner();
  if (!owner || *owner == 0) return base::fail(kNoUser);
  struct passwd pw{};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(*owner, &pw, buf.data(), buf.size(), &res) != 0 || !res) return base::fail(kNoUser);
  return asUserOnThread(*owner, res->pw_gid, action);
}

void offerUserFiles(platform::Platform& p) {
  p.hiddenFile = [](const fs::directory_entry& e) { return hiddenFile(e); };
  p.asUser = [](const std::function<base::Status()>& f) { return asSessionUser(f); };
}

}  // namespace tolvo::files
