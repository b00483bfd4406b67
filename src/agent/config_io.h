// The few file operations the configuration needs, per OS.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvo::agent::detail {

base::Result<std::string> readWholeFile(const std::string& path);
// Creates or truncates `path` readable and writable by its owner only, writes `data` and flushes
// it to the disk.
base::Status writePrivateFile(const std::string& path, std::string_view data);
// Renames `from` over `to`, replacing it, and makes the new name durable: the folder is synced
// where the system needs that separately (POSIX); on Windows the move itself writes through.
base::Status replaceFile(const std::string& from, const std::string& to);
// Different on every call within the process and between processes running at the same time.
std::string uniqueSuffix();
void removeFile(const std::string& path);
// The folder that holds the data folder: %ProgramData% (or its default).
std::string programDataDir();
// The path separator of the system.
char pathSeparator();

}  // namespace tolvo::agent::detail
