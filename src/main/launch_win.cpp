#include <windows.h>
// windows.h first
#include <shellapi.h>
#include <tlhelp32.h>

#include <cwchar>
#include <optional>

#include "base/text.h"
#include "base/win_handle_win.h"
#include "main/launch.h"

namespace tolvo::main {
namespace {

struct ProcessEntry {
  DWORD parent = 0;
  std::wstring exe;
};

std::optional<ProcessEntry> findProcess(HANDLE snapshot, DWORD pid) {
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == pid) return ProcessEntry{entry.th32ParentProcessID, entry.szExeFile};
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> commandLine(int, char**) {
  // The C runtime's narrow argv is in the ANSI code page; the UTF-16 line has every name.
  int count = 0;
  LPWSTR* wargs = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (wargs == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(base::narrow(wargs[i]));
  LocalFree(wargs);
  return args;
}

bool startedByServiceManager(std::span<const std::string>) {
  // The service control manager starts every service process itself, so a service's parent is
  // always System32\services.exe. Nobody else can be that program (only TrustedInstaller
  // writes System32) or borrow it as a parent (that needs a handle to it which only
  // administrators and LocalSystem can open); and it lives from boot to shutdown, so its id
  // cannot be the reused id of a parent that has gone. Helpers and the self-updater have the
  // service as parent, users' processes Explorer or a shell. The session is not compared:
  // Wine runs services.exe in the user's session.
  const base::WinHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return false;
  auto self = findProcess(snapshot.get(), GetCurrentProcessId());
  if (!self) return false;
  auto parent = findProcess(snapshot.get(), self->parent);
  if (!parent || _wcsicmp(parent->exe.c_str(), L"services.exe") != 0) return false;

  wchar_t system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  std::wstring expected = std::wstring(system, n) + L"\\services.exe";
  const base::WinHandle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, self->parent));
  if (!process) return false;
  wchar_t image[MAX_PATH];
  DWORD size = MAX_PATH;
  if (!QueryFullProcessImageNameW(process.get(), 0, image, &size)) return false;
  return _wcsicmp(std::wstring(image, size).c_str(), expected.c_str()) == 0;
}

bool processElevated() {
  TOKEN_ELEVATION elevation{};
  DWORD n = 0;
  if (!GetTokenInformation(GetCurrentProcessToken(), TokenElevation, &elevation, sizeof elevation,
                           &n)) {
    return false;
  }
  return elevation.TokenIsElevated != 0;
}

}  // namespace tolvo::main
