// Listings, final paths and the data-folder rule on POSIX descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/text.h"
#include "files/userfiles.h"
#include "fsmgr/fsops.h"
#include "nirvel/datadir.h"

namespace tolvo::fsmgr {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::OrderedJson toJson(const FsEntry& e) {
  base::OrderedJson j{
      {"name", e.name}, {"path", e.path}, {"dir", e.dir}, {"size", e.size}, {"mtime", e.mtime}};
  if (e.hidden) j["hidden"] = true;
  return j;
}

base::Result<std::string> finalPath(int fd) {
  char buf[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n < 0) return base::fail(base::Error::fromErrno(errno, "ruta final"));
  std::string out(buf, std::size_t(n));
  // A deleted file reads "<path> (deleted)": it has no final path any more.
  if (out.empty() || out.front() != '/') return base::fail("ruta final desconocida");
  return out;
}

FinalPathRule dataFolderRule(std::string folder) {
  return [folder = std::move(folder)](const std::string& path) {
    return files::isProtected(std::filesystem::path(path), std::filesystem::path(folder));
  };
}

FsMachine defaultMachine() {
  auto base = nirvel::BaseDataDir();
  return FsMachine{base ? dataFolderRule(*base) : nullptr, "/"};
}

bool isProtected(const FinalPathRule& rule, int fd) {
  if (!rule) return false;
  auto p = finalPath(fd);
  if (!p) return true;
  return rule(*p);
}

base::Result<Fd> openRead(const std::string& path, bool dir) {
  // Non-blocking, so that a FIFO planted where a file was expected cannot hold the task.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (dir ? O_DIRECTORY : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return base::fail(base::Error::fromErrno(errno));
  return Fd(fd);
}

std::string foldName(std::string_view name) {
  std::u32string cps = base::toUtf32(name);
  for (auto& c : cps) {
    if (c >= U'A' && c <= U'Z') {
      c += 32;
    } else if (c >= 0xC0 && c <= 0xDE && c != 0xD7) {
      c += 32;
    } else if (c == 0x178) {
      c = 0xFF;
    } else if (c >= 0x100 && c <= 0x17F) {
      // Latin Extended-A pairs upper/lower mostly as even/odd, with a shift after U+0138.
      bool shifted = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
      if (shifted ? (c % 2 == 1) : (c % 2 == 0 && c != 0x138)) c += 1;
    }
  }
  return base::toUtf8(cps);
}

std::string joinPath(const std::string& path, const std::string& name) {
  if (path.empty()) return name;
  if (path.back() == '/') return path + name;
  return path + "/" + name;
}

namespace {
std::string_view stripTrailing(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}
}  // namespace

std::string parentPath(const std::string& path) {
  std::string_view p = stripTrailing(path);
  if (p.empty() || p == "/") return "";
  auto cut = p.rfind('/');
  if (cut == std::string_view::npos) return "";
  if (cut == 0) return "/";
  return std::string(stripTrailing(p.substr(0, cut)));
}

std::string baseName(const std::string& path) {
  std::string_view p = stripTrailing(path);
  if (p == "/") return "";
  auto cut = p.rfind('/');
  return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

base::Result<Listing> listFolder(int dirFd, const std::string& path, const HiddenTest& hidden) {
  // readdir works on its own descriptor, so the caller's stays open and unmoved.
  int own = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return base::fail(base::Error::fromErrno(errno));
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    int err = errno;
    ::close(own);
    return base::fail(base::Error::fromErrno(err));
  }
  std::vector<FsEntry> all;
  int readErr = 0;
  while (true) {
    errno = 0;
    dirent* de = ::readdir(d);
    if (de == nullptr) {
      readErr = errno;
      break;
    }
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FsEntry e;
    e.name = base::sanitizeUtf8(name);
    e.path = joinPath(path, e.name);
    e.dir = S_ISDIR(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      struct stat target {};
      if (::fstatat(dirFd, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode)) e.dir = true;
    }
    e.size = e.dir ? 0 : std::int64_t(st.st_size);
    e.mtime = std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    if (hidden) {
      std::error_code ec;
      std::filesystem::directory_entry entry(std::filesystem::path(joinPath(path, name)), ec);
      e.hidden = hidden(entry);
    }
    all.push_back(std::move(e));
  }
  ::closedir(d);
  if (readErr != 0 && all.empty()) return base::fail(base::Error::fromErrno(readErr));

  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) keys.emplace_back(foldName(all[i].name), i);
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const FsEntry& x = all[a.second];
    const FsEntry& y = all[b.second];
    if (x.dir != y.dir) return x.dir;
    if (a.first != b.first) return a.first < b.first;
    return x.name < y.name;
  });
  Listing out;
  out.truncated = keys.size() > kMaxEntries;
  const std::size_t n = std::min(keys.size(), kMaxEntries);
  out.entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.entries.push_back(std::move(all[keys[i].second]));
  return out;
}

}  // namespace tolvo::fsmgr
