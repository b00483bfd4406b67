#include <windows.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>

#include "base/text.h"
#include "nirvel/test_support.h"
#include "nirvel/win_handle.h"

namespace tolvo::nirvel::testing {

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void setProgramData(const std::optional<std::string>& value) {
  // Both the process environment and the C runtime's copy.
  std::wstring w = value ? base::wide(*value) : std::wstring();
  SetEnvironmentVariableW(L"ProgramData", value ? w.c_str() : nullptr);
  _wputenv_s(L"ProgramData", w.c_str());
}

ScopedProgramData::ScopedProgramData() {
  DWORD n = GetEnvironmentVariableW(L"ProgramData", nullptr, 0);
  if (n > 0) {
    std::wstring old(n, L'\0');
    old.resize(GetEnvironmentVariableW(L"ProgramData", old.data(), n));
    previous_ = base::narrow(old);
  }
  wchar_t tmp[MAX_PATH + 1];
  DWORD len = GetTempPathW(MAX_PATH + 1, tmp);
  if (len == 0) throw std::runtime_error("GetTempPathW");
  // Wine reuses process ids from one run to the next, and a run that crashed leaves its
  // folders behind: the tick count and a counter keep names apart.
  static std::atomic<int> counter{0};
  std::wstring dir;
  for (int attempt = 0;; ++attempt) {
    dir = std::wstring(tmp, len) + L"nirvel-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
          std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(++counter);
    if (CreateDirectoryW(dir.c_str(), nullptr)) break;
    if (GetLastError() != ERROR_ALREADY_EXISTS || attempt > 100) {
      throw std::runtime_error("CreateDirectoryW");
    }
  }
  root_ = base::narrow(dir);
  setProgramData(root_);
}

ScopedProgramData::~ScopedProgramData() {
  setProgramData(previous_);
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(base::wide(root_)), ec);
}

std::string ScopedProgramData::base() const {
  return root_ + "\\Tolvo";
}

}  // namespace tolvo::nirvel::testing
