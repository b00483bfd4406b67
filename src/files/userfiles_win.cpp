// Windows: the logged-on user of the helper's own session, through his token: his known folders,
// the machine's drives, and actions run while impersonating him on a thread of their own.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <wtsapi32.h>

#include <algorithm>
#include <cwctype>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "files/userfiles.h"

namespace tolvo::files {

namespace fs = std::filesystem;

namespace {

base::Error lastError(DWORD code = ::GetLastError()) {
  return base::Error::fromCode(std::error_code(static_cast<int>(code), std::system_category()));
}

struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h) ::CloseHandle(h);
  }
};

// The logged-on user's token for this process's Windows session.
base::Status userToken(Handle& out) {
  DWORD session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) return base::fail(lastError());
  if (!::WTSQueryUserToken(session, &out.h)) {
    out.h = nullptr;
    return base::fail(lastError());
  }
  return base::ok();
}

std::string knownFolder(REFKNOWNFOLDERID id, HANDLE token) {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, token, &path)) && path) out = base::narrow(path);
  ::CoTaskMemFree(path);
  return out;
}

}  // namespace

std::vector<platform::FileRoot> fileRoots() {
  std::vector<platform::FileRoot> out;
  Handle token;
  (void)userToken(token);  // without it the lookups run with no token
  struct Want {
    const char* name;
    const KNOWNFOLDERID* id;
  };
  for (const Want& w : {Want{"Escritorio", &FOLDERID_Desktop}, Want{"Documentos", &FOLDERID_Documents},
                        Want{"Descargas", &FOLDERID_Downloads}, Want{"Imágenes", &FOLDERID_Pictures}}) {
    auto path = knownFolder(*w.id, token.h);
    if (path.empty()) continue;
    if (base::toLowerAscii(path).find("\\systemprofile") != std::string::npos) continue;
    out.push_back({.name = w.name, .path = path, .kind = "folder", .label = "", .free = 0, .total = 0});
  }

  DWORD mask = ::GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if (!(mask & (1u << i))) continue;
    wchar_t root[] = {static_cast<wchar_t>(L'A' + i), L':', L'\\', 0};
    UINT type = ::GetDriveTypeW(root);
    if (type != DRIVE_REMOVABLE && type != DRIVE_FIXED && type != DRIVE_REMOTE) continue;
    platform::FileRoot r;
    r.name = fmt::format("{}:", static_cast<char>('A' + i));
    r.path = r.name + "\\";
    r.kind = "drive";
    ULARGE_INTEGER avail{}, total{}, freeAll{};
    if (::GetDiskFreeSpaceExW(root, &avail, &total, &freeAll)) {
      r.free = static_cast<std::int64_t>(avail.QuadPart);
      r.total = static_cast<std::int64_t>(total.QuadPart);
    }
    wchar_t label[64] = {};
    if (::GetVolumeInformationW(root, label, 64, nullptr, nullptr, nullptr, nullptr, 0) && label[0]) {
      r.label = base::narrow(label);
    }
    out.push_back(std::move(r));
  }

  wchar_t drive[MAX_PATH] = {};
  DWORD n = ::GetEnvironmentVariableW(L"SystemDrive", drive, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    fs::path users = fs::path(std::wstring(drive, n) + L"\\Users");
    std::error_code ec;
    if (fs::is_directory(users, ec)) {
      auto u8 = users.u8string();
      out.push_back({.name = "Usuarios", .path = std::string(u8.begin(), u8.end()), .kind = "folder",
                     .label = "", .free = 0, .total = 0});
    }
  }
  return out;
}

bool hiddenFile(const fs::directory_entry& e) {
  DWORD a = ::GetFileAttributesW(e.path().c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
}

std::string osName() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return "Windows";
  }
  auto value = [&](const wchar_t* name) {
    wchar_t buf[256] = {};
    DWORD size = sizeof(buf) - sizeof(wchar_t);
    DWORD type = 0;
    if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
      return std::string();
    }
    return base::narrow(std::wstring(buf, wcsnlen(buf, size / sizeof(wchar_t))));
  };
  std::string product = value(L"ProductName");
  std::string version = value(L"DisplayVersion");
  std::string build = value(L"CurrentBuild");
  ::RegCloseKey(key);
  return osNameFrom(product, version, build);
}

base::Status impersonate() {
  Handle token;
  if (auto st = userToken(token); !st) {
    return base::fail("no hay ningún usuario con la sesión iniciada en este equipo", st.error());
  }
  Handle dup;
  if (!::DuplicateTokenEx(token.h, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation,
                          TokenImpersonation, &dup.h)) {
    dup.h = nullptr;
    return base::fail(lastError());
  }
  if (!::SetThreadToken(nullptr, dup.h)) return base::fail(lastError());
  return base::ok();
}

base::Status asSessionUser(const std::function<base::Status()>& action) {
  base::Status result = base::ok();
  // A fresh thread that ends with the action: even when reverting fails, nothing else ever runs
  // on it under the user's identity.
  std::thread t([&] {
    if (auto st = impersonate(); !st) {
      result = st;
      return;
    }
    result = action();
    ::RevertToSelf();
  });
  t.join();
  return result;
}

void offerUserFiles(platform::Platform& p) {
  p.hiddenFile = [](const fs::directory_entry& e) { return hiddenFile(e); };
  p.asUser = [](const std::function<base::Status()>& f) { return asSessionUser(f); };
  p.osName = osName();
}

}  // namespace tolvo::files
