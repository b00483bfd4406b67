// File names and transfer ids shared by the file transfer and the file manager: a technician's
// name made safe to store, the next free name in a folder, and fresh random ids.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace tolvo::files {

// A technician-supplied name reduced to one safe file name (UTF-8): the last path element only,
// reserved characters and control characters as "_", spaces and dots trimmed, at most 150 code
// points, "archivo" when nothing is left, and the old device names prefixed with "_".
std::string SafeName(std::string_view name);

// A UTF-8 string as a path (std::filesystem would read a narrow string in the ANSI code page on
// Windows) and back.
std::filesystem::path utf8Path(std::string_view s);
std::string pathUtf8(const std::filesystem::path& p);

// How `uniquePath` asks whether a candidate is taken: an error code equal to
// errc::no_such_file_or_directory means free; anything else (success or another failure) taken.
using StatusQuery = std::function<std::error_code(const std::filesystem::path&)>;

// The first free candidate among dir/name, dir/"stem (1).ext", dir/"stem (2).ext", ...
// Fails when no free name turns up within a bounded number of candidates, which only happens
// when the status query keeps failing (or the folder is absurdly full).
base::Result<std::filesystem::path> uniquePath(const std::filesystem::path& dir,
                                               std::string_view name);
base::Result<std::filesystem::path> uniquePath(const std::filesystem::path& dir,
                                               std::string_view name, const StatusQuery& query);

// 8 bytes from the system's cryptographic random source as 16 lower-case hex digits.
std::string newID();

}  // namespace tolvo::files
