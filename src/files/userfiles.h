// The user's side of the machine's files for the helper: the starting points offered to the
// remote file manager, which items are hidden, and running an action as the logged-on user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"

namespace tolvo::files {

// The user's folders (Escritorio, Documentos, Descargas, Imágenes), the drives a user would call
// drives, and "Usuarios". Never fails: what cannot be had is left out.
std::vector<platform::FileRoot> fileRoots();
bool hiddenFile(const std::filesystem::directory_entry& e);
// Runs `action` as the logged-on user and returns its result, or why it could not run as him.
base::Status asSessionUser(const std::function<base::Status()>& action);
// "Product version (build)", with "Windows 10" named "Windows 11" from build 22000 on; trimmed.
std::string osNameFrom(const std::string& product, const std::string& version,
                       const std::string& build);
#ifdef _WIN32
// The Windows name from the registry; "Windows" when it cannot be read.
std::string osName();
#endif
// Takes the logged-on user's identity on the calling thread (asSessionUser gives it a thread
// of its own that ends afterwards).
base::Status impersonate();

// Fills the platform record's hidden-file test and run-as-user (and, on Windows, the OS name).
// The file roots are the file manager's to offer: a record with them opens the "fs" channel.
void offerUserFiles(platform::Platform& p);

// Whether `p`, links resolved, is the data folder or lies inside it (a path that cannot be
// resolved is judged by its own spelling).
bool isProtected(const std::filesystem::path& p, const std::filesystem::path& dataDir);

// ---- pieces of the Linux implementation, open to tests

// Runs `action` on a fresh thread whose file-system identity is `uid`/`gid` with the user's
// groups (the caller must be root); the thread ends with the action.
base::Status asUserOnThread(std::uint32_t uid, std::uint32_t gid,
                            const std::function<base::Status()>& action);

// A small text file read without waiting on a FIFO or reading a device planted in its place
// (links are followed to what they reach); at most `cap` bytes.
base::Result<std::string> readSmallFile(const std::filesystem::path& p, std::size_t cap);

// Whether a folder named in the user's user-dirs.dirs is his to use: inside his home (links
// resolved) or his own. A folder that does not exist yet counts only inside the home.
bool userOwnsFolder(const std::filesystem::path& dir, const std::filesystem::path& home,
                    std::uint32_t uid);
// The user's user-dirs.dirs read as readSmallFile does ("" when it cannot be read).
std::string readUserDirs(const std::filesystem::path& home);

// user-dirs.dirs: XDG_*_DIR="value" with "$HOME" expanded; other lines ignored.
std::map<std::string, std::string> parseUserDirs(std::string_view text, std::string_view home);

struct Mount {
  std::string device;      // major:minor
  std::string root;        // the mounted part of the file system ("/" for a whole one)
  std::string mountPoint;  // octal escapes decoded
  std::string fsType;
  std::string source;
};
std::vector<Mount> parseMountInfo(std::string_view text);
// Whether a user would call the mount a drive: a disk's file system or a network share, mounted
// whole, outside the system's own trees.
bool isDriveMount(const Mount& m);

// The roots of the Linux layout: `home` is the user's home, `usersDir` the folder of homes.
#ifndef _WIN32
std::vector<platform::FileRoot> linuxFileRoots(const std::filesystem::path& home, std::uint32_t uid,
                                               std::string_view mountInfo,
                                               const std::filesystem::path& usersDir);
#endif

}  // namespace tolvo::files
