// Sessions on Windows: Terminal Services enumeration, user tokens, environment blocks and
// CreateProcessAsUserW on the interactive desktop.
#include <windows.h>
// windows.h first
#include <knownfolders.h>
#include <shlobj.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <memory>

#include <fmt/format.h>

#include "base/text.h"
#include "ipc/pipe.h"
#include "nirvel/sessions.h"
#include "nirvel/win_handle.h"

namespace tolvo::nirvel {
namespace {

std::string sessionString(DWORD session, WTS_INFO_CLASS cls) {
  LPWSTR buf = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, cls, &buf, &bytes) ||
      buf == nullptr) {
    return {};
  }
  std::string out = base::narrow(buf);
  WTSFreeMemory(buf);
  return out;
}

std::wstring envValue(const wchar_t* name) {
  wchar_t buf[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(name, buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::wstring(buf, n);
}

struct EnvBlock {
  void* block = nullptr;
  ~EnvBlock() {
    if (block != nullptr) DestroyEnvironmentBlock(block);
  }
};

// Starts `program` with the session's user token. `hideAndWait`: no console window, and the
// wait limit in milliseconds.
base::Status startAsUser(uint32_t session, const std::string& program,
                         const std::vector<std::string>& args, std::optional<DWORD> waitMs,
                         bool wrapError) {
  HANDLE raw = nullptr;
  if (!WTSQueryUserToken(session, &raw)) return base::fail(base::Error(kNoUser));
  base::WinHandle token(raw);
  EnvBlock env;
  if (!CreateEnvironmentBlock(&env.block, token.get(), FALSE)) env.block = nullptr;
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::wstring cmdline = base::wide(base::joinWindowsArgs(all));
  std::wstring app = base::wide(program);
  std::wstring desktop = L"winsta0\\default";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.lpDesktop = desktop.data();
  PROCESS_INFORMATION pi{};
  DWORD flags = env.block ? CREATE_UNICODE_ENVIRONMENT : 0;
  if (waitMs) flags |= CREATE_NO_WINDOW;
  if (!CreateProcessAsUserW(token.get(), app.c_str(), cmdline.data(), nullptr, nullptr, FALSE,
                            flags, env.block, nullptr, &si, &pi)) {
    auto err = lastError();
    if (wrapError) return base::fail("CreateProcessAsUser", err);
    return base::fail(err);
  }
  base::WinHandle process(pi.hProcess);
  base::WinHandle thread(pi.hThread);
  if (waitMs) WaitForSingleObject(process.get(), *waitMs);
  return base::ok();
}

}  // namespace

bool sessionZeroIsServices() {
  return true;
}

std::vector<SessionInfo> enumerateSessions() {
  PWTS_SESSION_INFOW list = nullptr;
  DWORD count = 0;
  std::vector<SessionInfo> out;
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count)) return out;
  for (DWORD i = 0; i < count; ++i) {
    SessionInfo s;
    s.id = list[i].SessionId;
    s.station = list[i].pWinStationName ? base::narrow(list[i].pWinStationName) : std::string{};
    s.state = uint32_t(list[i].State);
    s.user = sessionString(s.id, WTSUserName);
    if (!s.user.empty()) s.domain = sessionString(s.id, WTSDomainName);
    out.push_back(std::move(s));
  }
  WTSFreeMemory(list);
  return out;
}

std::optional<uint32_t> consoleSession() {
  DWORD id = WTSGetActiveConsoleSessionId();
  if (id == 0xFFFFFFFF) return std::nullopt;
  return uint32_t(id);
}

std::string sessionUser(uint32_t session) {
  std::string user = sessionString(session, WTSUserName);
  if (user.empty()) return {};
  return joinUser(user, sessionString(session, WTSDomainName));
}

base::Status LaunchAsUser(uint32_t session, const std::string& program,
                          const std::vector<std::string>& args) {
  return startAsUser(session, program, args, std::nullopt, true);
}

base::Status RunAsUserWait(uint32_t session, const std::string& program,
                           std::chrono::milliseconds limit, const std::vector<std::string>& args) {
  return startAsUser(session, program, args, DWORD(limit.count()), false);
}

base::Status LockSession(int session) {
  static const std::string kNothing = "no hay ninguna sesión iniciada que bloquear";
  uint32_t target = 0;
  if (session < 0) {
    auto console = consoleSession();
    if (!console) return base::fail(kNothing);
    target = *console;
  } else {
    target = uint32_t(session);
  }
  std::string rundll = base::narrow(envValue(L"SystemRoot")) + "\\System32\\rundll32.exe";
  auto st = LaunchAsUser(target, rundll, {"user32.dll,LockWorkStation"});
  if (!st && st.error().is(kNoUser)) return base::fail(kNothing);
  return st;
}

base::Result<long> EnsureSASPolicy() {
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                               L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System", 0,
                               nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return base::fail(winError(DWORD(rc)));
  std::optional<uint32_t> current;
  DWORD value = 0, size = sizeof value, type = 0;
  if (RegQueryValueExW(key, L"SoftwareSASGeneration", nullptr, &type,
                       reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
      type == REG_DWORD) {
    current = value;
  }
  SASPolicyStep step = sasPolicyStep(current);
  base::Status st = base::ok();
  if (step.write) {
    DWORD v = *step.write;
    rc = RegSetValueExW(key, L"SoftwareSASGeneration", 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&v), sizeof v);
    if (rc != ERROR_SUCCESS) st = base::fail(winError(DWORD(rc)));
  }
  RegCloseKey(key);
  if (!st) return base::fail(st.error());
  return step.previous;
}

base::Status SendSAS() {
  (void)EnsureSASPolicy();
  HMODULE sas = LoadLibraryExW(L"sas.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  using SendSASFn = void(WINAPI*)(BOOL);
  auto fn =
      sas ? reinterpret_cast<SendSASFn>(reinterpret_cast<void*>(GetProcAddress(sas, "SendSAS")))
          : nullptr;
  if (fn == nullptr) {
    if (sas) FreeLibrary(sas);
    return base::fail("este Windows no admite SendSAS");
  }
  fn(FALSE);
  FreeLibrary(sas);
  return base::ok();
}

std::string UserDownloads() {
  std::string fallback = base::narrow(envValue(L"PUBLIC")) + "\\Downloads\\Tolvo";
  int mine = ipc::MySession();
  if (mine < 0) return fallback;
  HANDLE raw = nullptr;
  if (!WTSQueryUserToken(DWORD(mine), &raw)) return fallback;
  base::WinHandle token(raw);
  PWSTR path = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_Downloads, 0, token.get(), &path)) || path == nullptr) {
    if (path) CoTaskMemFree(path);
    return fallback;
  }
  std::string out = base::narrow(path) + "\\Tolvo";
  CoTaskMemFree(path);
  return out;
}

void ShowInExplorer(const std::string& path) {
  int mine = ipc::MySession();
  if (mine < 0) return;
  std::string explorer = base::narrow(envValue(L"SystemRoot")) + "\\explorer.exe";
  (void)LaunchAsUser(uint32_t(mine), explorer, {"/select,", path});
}

std::string OSName() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                    KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return "Windows";
  }
  auto read = [&](const wchar_t* name) -> std::string {
    wchar_t buf[256];
    DWORD size = sizeof buf, type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
      return {};
    }
    size_t chars = size / sizeof(wchar_t);
    while (chars > 0 && buf[chars - 1] == L'\0') --chars;
    return base::narrow(std::wstring_view(buf, chars));
  };
  std::string product = read(L"ProductName");
  std::string display = read(L"DisplayVersion");
  std::string build = read(L"CurrentBuild");
  RegCloseKey(key);
  return windowsOSName(product, display, build);
}

std::string HostName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return base::narrow({buf, n});
  n = 256;
  if (GetComputerNameW(buf, &n)) return base::narrow({buf, n});
  return {};
}

std::string currentExe() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return base::narrow(std::wstring_view(buf, n));
}

}  // namespace tolvo::nirvel
