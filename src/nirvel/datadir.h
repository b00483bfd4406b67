// The service's data tree: a base folder (%ProgramData%\Tolvo on Windows, $ProgramData/Tolvo or
// /var/lib/Tolvo on Linux) whose folders are made trustworthy before every use, so that a local
// user who planted a folder or a link there beforehand can neither read nor redirect what the
// service writes; and the fixed places of the program and its configuration.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvo::nirvel {

// The protection written onto one folder of the tree. Windows applies the SDDL text (owner
// Administrators, protected DACL inherited by everything below); Linux applies the mode, with the
// process's effective uid and gid as owner.
struct Protection {
  std::string_view sddl;
  unsigned mode;
};

// The base: LocalSystem and Administrators full control, Users read and execute.
inline constexpr Protection kBaseProtection{
    "O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", 0755};
// Every folder below the base: LocalSystem and Administrators only.
inline constexpr Protection kInnerProtection{"O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", 0700};

// Answers whether the owner of an existing folder may be trusted. The owner is given as the file
// system reports it: a SID text ("S-1-5-18") on Windows, the decimal uid on Linux.
using OwnerTest = std::function<bool(const std::string& owner)>;

// LocalSystem, Administrators or TrustedInstaller on Windows; root or the process's own
// effective uid on Linux (so that tests and a service under its own account work).
bool isTrustedOwner(const std::string& owner);

// The base folder, without touching it. Error "ProgramData no definido" on Windows when the
// variable is empty; Linux falls back to /var/lib/Tolvo.
base::Result<std::string> BaseDataDir();

// The base followed by `sub` (cleaned, then split into levels), after making the base and every
// level trustworthy from the top down. An empty `sub` gives the base itself.
base::Result<std::string> SecureDataDir(std::string_view sub);

// SecureDataDir for a folder given by its full path, which must lie at or under the base
// (error "%s no está bajo %s", the folder then the base).
base::Result<std::string> secureDirFor(std::string_view dir);

// Makes one folder trustworthy: an existing path that is not a real folder (a file, a link, a
// junction) or whose owner fails `trusted` is renamed aside to "<path>.no-confiable-<ns>";
// a missing folder is created with `protection`; in every case the protection is then written
// onto the folder again, which repairs a widened access list.
base::Status ensureSecureDir(const std::string& path, const Protection& protection,
                             const OwnerTest& trusted);

// The service data folder below the base.
inline constexpr std::string_view kServiceDataSub = "Nirvel";

// The base followed by the service data folder, without touching either.
base::Result<std::string> serviceDataDir();

// Fixed places of the program: "%ProgramFiles%\Tolvo Nirvel\tolvo-nirvel.exe" on Windows,
// "/opt/tolvo-nirvel/tolvo-nirvel" on Linux.
std::string InstallDir();
std::string ExePath();

// Path rules shared by both systems, parametrised by the separator style so that each system's
// rule is testable on the other.
enum class PathStyle { Windows, Posix };

// The style of the system the program runs on.
PathStyle nativePathStyle();

// Lexical cleaning: one separator between elements, "." dropped, ".." resolved against the
// preceding element (and dropped at a root), "." for an empty result. The Windows style also
// accepts '/' as a separator and keeps a drive ("C:") or UNC ("\\server\share") volume.
std::string cleanPath(std::string_view path, PathStyle style);

// `target` relative to `base` after cleaning both; nullopt when no relative path exists
// (different volumes, one rooted and the other not, or `base` climbs with ".."). Windows
// compares names without regard to ASCII case.
std::optional<std::string> relativePath(std::string_view base, std::string_view target,
                                        PathStyle style);

// `sub` cleaned and split into its levels; "" and "." give none. A rooted `sub`, one with a
// volume, or one that climbs above its start with ".." is refused (nullopt).
std::optional<std::vector<std::string>> subLevels(std::string_view sub, PathStyle style);

// "<path>.no-confiable-<nanoseconds since 1970 UTC>".
std::string asideName(std::string_view path, std::int64_t unixNanos);

}  // namespace tolvo::nirvel
