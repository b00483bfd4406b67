// The few file operations the transfers need, with the system's own error texts: reading a
// file, creating a new one that must not exist yet, and moving a finished file to a name that
// must not be taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "base/error.h"

namespace tolvo::files {

class File {
 public:
  File() = default;
  ~File();
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool isOpen() const;
  // Up to out.size() bytes; 0 at end of file.
  base::Result<std::size_t> read(std::span<std::uint8_t> out);
  // All of `bytes` or an error.
  base::Status write(std::span<const std::uint8_t> bytes);
  base::Result<std::int64_t> size() const;
  base::Result<bool> isDirectory() const;
  // Closing a written file reports what the system reports (a full disk may show here).
  base::Status close();

#ifdef _WIN32
  using Native = void*;
#else
  using Native = int;
#endif
  explicit File(Native h) : h_(h) {}
  Native native() const { return h_; }

 private:
#ifdef _WIN32
  Native h_ = reinterpret_cast<void*>(-1);
#else
  Native h_ = -1;
#endif
};

// Read-only; folders open too (so that a caller can tell what it was given).
base::Result<File> openRead(const std::filesystem::path& p);
// A new file for writing; fails (errc::file_exists) when anything has that name.
base::Result<File> createNew(const std::filesystem::path& p);
// Moves `from` to `to` unless `to` exists (errc::file_exists then).
base::Status moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a file; a missing one is no error.
void removeQuietly(const std::filesystem::path& p);

}  // namespace tolvo::files
