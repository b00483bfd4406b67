#include <windows.h>
// windows.h first
#include <shellapi.h>
#include <tlhelp32.h>

#include <cwchar>
#include <memory>
#include <optional>

#include "base/text.h"
#include "main/launch.h"

namespace tolvo::main {
namespace {

struct SnapshotCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};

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
  // The service control manager is services.exe in session 0 and starts every service process
  // itself, so a service's parent is always that process. Nothing else can make services.exe
  // the parent: borrowing a parent needs a handle to it that only administrators and
  // LocalSystem can open, and services.exe lives from boot to shutdown, so its process id
  // cannot be a reused id of a parent that has gone. Helpers and the self-updater have the
  // service as parent; users' processes have Explorer or a shell.
  std::unique_ptr<void, SnapshotCloser> snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) {
    snapshot.release();
    return false;
  }
  auto self = findProcess(snapshot.get(), GetCurrentProcessId());
  if (!self) return false;
  auto parent = findProcess(snapshot.get(), self->parent);
  if (!parent || _wcsicmp(parent->exe.c_str(), L"services.exe") != 0) return false;
  DWORD session = 1;
  return ProcessIdToSessionId(self->parent, &session) && session == 0;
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
