#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "agent/config_io.h"
#include "base/text.h"
#include "base/unique_handle.h"

namespace tolvo::agent::detail {

// The C runtime's calls give errno values, so a missing file is the same not-found error as on
// other systems.
base::Result<std::string> readWholeFile(const std::string& path) {
  base::UniqueFd f(::_wopen(base::wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
  if (!f) return base::fail(base::Error::fromErrno(errno, "no se pudo abrir " + path));
  std::string out;
  char buf[8192];
  while (true) {
    int n = ::_read(f.get(), buf, sizeof buf);
    if (n < 0) return base::fail(base::Error::fromErrno(errno, "no se pudo leer " + path));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

base::Status writePrivateFile(const std::string& path, std::string_view data) {
  // Windows has no owner-only mode bits; the data folder's access list guards the file.
  base::UniqueFd f(::_wopen(base::wide(path).c_str(),
                            _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                            _S_IREAD | _S_IWRITE));
  if (!f) return base::fail(base::Error::fromErrno(errno, "no se pudo crear " + path));
  while (!data.empty()) {
    unsigned chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(data.size());
    int n = ::_write(f.get(), data.data(), chunk);
    if (n < 0) return base::fail(base::Error::fromErrno(errno, "no se pudo escribir " + path));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::_commit(f.get()) != 0) {
    return base::fail(base::Error::fromErrno(errno, "no se pudo escribir " + path));
  }
  int fd = f.release();
  if (::_close(fd) != 0)
    return base::fail(base::Error::fromErrno(errno, "no se pudo escribir " + path));
  return base::ok();
}

base::Status replaceFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(base::wide(from).c_str(), base::wide(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = GetLastError();
    return base::fail(
        base::Error::fromCode(std::error_code(static_cast<int>(err), std::system_category()),
                              "no se pudo reemplazar " + to));
  }
  return base::ok();
}

std::string uniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  return std::to_string(GetCurrentProcessId()) + "." + std::to_string(counter.fetch_add(1));
}

void removeFile(const std::string& path) {
  DeleteFileW(base::wide(path).c_str());
}

std::string programDataDir() {
  const wchar_t* v = ::_wgetenv(L"ProgramData");
  if (v != nullptr && *v != L'\0') return base::narrow(v);
  return "C:\\ProgramData";
}

char pathSeparator() {
  return '\\';
}

}  // namespace tolvo::agent::detail
