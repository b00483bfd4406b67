#include <windows.h>

#include <filesystem>

#include "base/text.h"
#include "nirvel/hidden.h"
#include "nirvel/safeboot.h"
#include "nirvel/win_handle.h"

namespace tolvo::nirvel {
namespace {

constexpr wchar_t kSafeBootKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Network\\TolvoNirvel";

std::string systemTool(const char* name) {
  wchar_t root[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"SystemRoot", root, MAX_PATH);
  std::string base = n > 0 && n < MAX_PATH ? base::narrow(std::wstring_view(root, n)) : "C:\\Windows";
  return base + "\\System32\\" + name;
}

}  // namespace

// The service is allowed to start in safe mode with networking.
base::Status allowInSafeMode() {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSafeBootKey, 0, nullptr, 0, KEY_SET_VALUE,
                            nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return base::fail(winError(DWORD(rc)));
  static constexpr wchar_t kValue[] = L"Service";
  rc = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(kValue),
                      sizeof kValue);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return base::fail(winError(DWORD(rc)));
  return base::ok();
}

SafeBoot systemSafeBoot(const std::string& dataDir) {
  SafeBoot sb;
  sb.run = hidden;
  sb.bcdedit = systemTool("bcdedit.exe");
  sb.allowInSafeMode = allowInSafeMode;
  sb.shutdown = systemTool("shutdown.exe");
  sb.shutdownArgs = windowsShutdownArgs();
  sb.marker = (std::filesystem::path(dataDir) / kSafeBootMarkerName).string();
  return sb;
}

}  // namespace tolvo::nirvel
