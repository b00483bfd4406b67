#include <windows.h>

#include <utility>

#include "base/text.h"
#include "nirvel/logfile.h"
#include "nirvel/win_handle.h"

namespace tolvo::nirvel {
namespace {

HANDLE asHandle(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

}  // namespace

void LogHandleTraits::close(std::intptr_t h) {
  CloseHandle(asHandle(h));
}

base::Status LogFile::write(std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(asHandle(handle_.get()), data.data(), chunk, &written, nullptr)) {
      return base::fail("no se pudo escribir en el registro", lastError());
    }
    data.remove_prefix(written);
  }
  return base::ok();
}

base::Result<LogFile> openLogFile(const std::string& path, std::uint64_t limit) {
  std::wstring wpath = base::wide(path);
  for (int round = 0; round < 2; ++round) {
    // Append-only access makes every write land at the end, whole, even with several
    // processes writing. Write sharing lets the helpers of several sessions hold the same log
    // at once; the folder's access list keeps everybody else out. The open does not follow a
    // reparse point: a planted link is opened itself and then refused below.
    base::WinHandle h(
        CreateFileW(wpath.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return base::fail("no se pudo abrir el registro " + path, lastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info)) {
      return base::fail("no se pudo abrir el registro " + path, lastError());
    }
    std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && info.nNumberOfLinks == 1 &&
        size <= limit) {
      return LogFile(reinterpret_cast<std::intptr_t>(h.release()));
    }
    h.reset();
    // Deleting removes the planted name only: a link's target, or the other names of a hard
    // link, keep their content.
    if (!DeleteFileW(wpath.c_str())) {
      return base::fail("no se pudo borrar el registro " + path, lastError());
    }
  }
  return base::fail("no se pudo abrir el registro " + path);
}

}  // namespace tolvo::nirvel
