// The file-system work behind the file manager, on open descriptors: a folder's listing, the
// final path of what was opened (for the data-folder rule), the folder-tree zip, and an owned
// descriptor. Paths are UTF-8 as the technician sends them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tolvo::fsmgr {

// Closes on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset();

 private:
  int fd_ = -1;
};

// One element of a listing: JSON {"name","path","dir","size","mtime","hidden"}, hidden only
// when true.
struct FsEntry {
  std::string name;
  std::string path;
  bool dir = false;  // a folder, or a link whose target is one
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // ms since 1970 UTC
  bool hidden = false;
};
base::OrderedJson toJson(const FsEntry& e);

inline constexpr std::size_t kMaxEntries = 5000;

struct Listing {
  std::vector<FsEntry> entries;  // folders first, then by case-folded name; at most kMaxEntries
  bool truncated = false;
};

// Whether a final (link-resolved) path lies in the protected data folder; null: nothing does.
using FinalPathRule = std::function<bool(const std::string& finalPath)>;
using HiddenTest = std::function<bool(const std::filesystem::directory_entry&)>;

// The data folder rule for `folder`: a final path equal to the folder's (links resolved) or
// under it.
FinalPathRule dataFolderRule(std::string folder);

// The final path of an open descriptor.
base::Result<std::string> finalPath(int fd);
// The rule applied to an open descriptor: a final path that cannot be had counts as protected.
bool isProtected(const FinalPathRule& rule, int fd);

// What the file manager is told of the machine beyond the platform record.
struct FsMachine {
  FinalPathRule protectedPath;  // null: nothing protected
  std::string sep = "/";        // the separator the technician is told
};
// The program's data folder protected, this system's separator.
FsMachine defaultMachine();

// Opens `path` (links followed) read-only; `dir` asks for a folder.
base::Result<Fd> openRead(const std::string& path, bool dir);

// Reads the folder open at `dirFd` (the descriptor stays the caller's). A read failure with no
// entries read at all is an error; after some entries the partial list is kept. Entries whose
// information cannot be read are left out.
base::Result<Listing> listFolder(int dirFd, const std::string& path, const HiddenTest& hidden);

// Lower-case form of a name for sorting (ASCII and the Latin letters of U+00C0..U+017F).
std::string foldName(std::string_view name);

// `path` joined with `name` by the system's separator.
std::string joinPath(const std::string& path, const std::string& name);
// The folder that holds `path`; empty when `path` is a root (its parent is itself) or empty.
std::string parentPath(const std::string& path);
// The last element of `path` (trailing separators ignored); empty for a root.
std::string baseName(const std::string& path);

// The byte sink of a download; an error ends it.
using ByteSink = std::function<base::Status(std::span<const std::uint8_t>)>;

// Writes the tree under the folder open at `rootFd` as a zip archive (deflate) to `sink`
// through a 4,096-byte buffer, each folder's contents right after it and each folder's entries
// in name order. Folders get entries with a trailing "/"; links, devices and the like are left
// out; a file that cannot be opened or that lies in the protected folder, an item that cannot
// be read, and a folder whose contents cannot be read (its entry stays) each add one to the
// returned count of skipped items. `cancelled` is asked before each item ("cancelado").
base::Result<int> zipFolder(int rootFd, const ByteSink& sink,
                            const std::function<bool()>& cancelled, const FinalPathRule& rule);

}  // namespace tolvo::fsmgr
