#include <windows.h>

#include <utility>

#include "files/file.h"

namespace tolvo::files {
namespace {

const HANDLE kNone = INVALID_HANDLE_VALUE;

base::Error lastError() {
  return base::Error::fromCode(std::error_code(static_cast<int>(::GetLastError()),
                                               std::system_category()));
}

}  // namespace

File::~File() {
  if (h_ != kNone) ::CloseHandle(h_);
}
File::File(File&& o) noexcept : h_(std::exchange(o.h_, kNone)) {}
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (h_ != kNone) ::CloseHandle(h_);
    h_ = std::exchange(o.h_, kNone);
  }
  return *this;
}

bool File::isOpen() const { return h_ != kNone; }

base::Result<std::size_t> File::read(std::span<std::uint8_t> out) {
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1u << 30));
  if (!::ReadFile(h_, out.data(), want, &got, nullptr)) {
    if (::GetLastError() == ERROR_HANDLE_EOF || ::GetLastError() == ERROR_BROKEN_PIPE) return 0;
    return base::fail(lastError());
  }
  return static_cast<std::size_t>(got);
}

base::Status File::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    DWORD put = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(h_, bytes.data(), want, &put, nullptr)) return base::fail(lastError());
    bytes = bytes.subspan(put);
  }
  return base::ok();
}

base::Result<std::int64_t> File::size() const {
  LARGE_INTEGER n{};
  if (!::GetFileSizeEx(h_, &n)) return base::fail(lastError());
  return static_cast<std::int64_t>(n.QuadPart);
}

base::Result<bool> File::isDirectory() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h_, &info)) return base::fail(lastError());
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

base::Status File::close() {
  HANDLE h = std::exchange(h_, kNone);
  if (h != kNone && !::CloseHandle(h)) return base::fail(lastError());
  return base::ok();
}

base::Result<File> openRead(const std::filesystem::path& p) {
  HANDLE h = ::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == kNone) return base::fail(lastError());
  return File(h);
}

base::Result<File> createNew(const std::filesystem::path& p) {
  HANDLE h = ::CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == kNone) return base::fail(lastError());
  return File(h);
}

base::Status moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_COPY_ALLOWED)) return base::fail(lastError());
  return base::ok();
}

void removeQuietly(const std::filesystem::path& p) { ::DeleteFileW(p.c_str()); }

}  // namespace tolvo::files
