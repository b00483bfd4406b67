#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <sddl.h>

#include <fmt/format.h>
#include <chrono>
#include <memory>
#include <optional>

#include "base/text.h"
#include "base/timefmt.h"
#include "nirvel/datadir.h"
#include "nirvel/win_handle.h"

namespace tolvo::nirvel {
namespace {

constexpr std::string_view kTrustedInstaller =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

using SecurityDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

std::string envVar(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return base::narrow(value);
}

base::Result<SecurityDescriptor> parseSddl(std::string_view sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(base::wide(sddl).c_str(),
                                                            SDDL_REVISION_1, &sd, nullptr)) {
    return base::fail("descriptor de seguridad no válido", lastError());
  }
  return SecurityDescriptor(sd);
}

// The owner of `path` as a SID text, or nullopt when it cannot be read.
std::optional<std::string> ownerOf(const std::wstring& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  SecurityDescriptor hold(sd);
  LPWSTR text = nullptr;
  if (owner == nullptr || !ConvertSidToStringSidW(owner, &text)) return std::nullopt;
  std::unique_ptr<void, LocalFreeDeleter> holdText(text);
  return base::narrow(text);
}

// Owner and DACL of the descriptor, written again with the DACL protected from inheritance.
base::Status protect(const std::string& path, const std::wstring& wpath, PSECURITY_DESCRIPTOR sd) {
  auto failed = [&](base::Error cause) {
    return base::fail(fmt::format("no se pudo proteger {}", path), std::move(cause));
  };
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted)) return failed(lastError());
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return failed(lastError());
  if (!present || dacl == nullptr) {
    return failed(base::Error("el descriptor no tiene lista de acceso"));
  }
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  if (owner != nullptr) what |= OWNER_SECURITY_INFORMATION;
  // The call reads the current descriptor before it writes the new one; another process
  // securing the same folder at that moment can change its size in between (seen as
  // ERROR_INSUFFICIENT_BUFFER with several callers at once). Every caller writes the same list,
  // so trying again is all it takes.
  DWORD rc = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 5; ++attempt) {
    rc = SetNamedSecurityInfoW(const_cast<LPWSTR>(wpath.c_str()), SE_FILE_OBJECT, what, owner,
                               nullptr, dacl, nullptr);
    if (rc != ERROR_INSUFFICIENT_BUFFER) break;
  }
  if (rc != ERROR_SUCCESS) return failed(winError(rc));
  return base::ok();
}

// The user of the process token as a SID text (LocalSystem for the service; the administrator
// for the installer), or empty when it cannot be read.
std::string processUserSid() {
  alignas(TOKEN_USER) char buf[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
  DWORD n = 0;
  if (!GetTokenInformation(GetCurrentProcessToken(), TokenUser, buf, sizeof buf, &n)) return {};
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text)) return {};
  std::unique_ptr<void, LocalFreeDeleter> hold(text);
  return base::narrow(text);
}

}  // namespace

PathStyle nativePathStyle() {
  return PathStyle::Windows;
}

bool isTrustedOwner(const std::string& owner) {
  // LocalSystem, BUILTIN\Administrators, TrustedInstaller; and the process's own user, which
  // nobody else can make the owner of a folder (Wine reports that user as the owner of every
  // file, so without it each start would move the whole tree aside).
  static const std::string self = processUserSid();
  return owner == "S-1-5-18" || owner == "S-1-5-32-544" || owner == kTrustedInstaller ||
         (!self.empty() && owner == self);
}

base::Result<std::string> BaseDataDir() {
  std::string programData = envVar(L"ProgramData");
  if (programData.empty()) return base::fail("ProgramData no definido");
  return cleanPath(programData + "\\Tolvo", PathStyle::Windows);
}

base::Status ensureSecureDir(const std::string& path, const Protection& protection,
                             const OwnerTest& trusted) {
  auto sd = parseSddl(protection.sddl);
  if (!sd) return std::unexpected(sd.error());
  std::wstring wpath = base::wide(path);
  // A second round only when another process created the folder between our look and our
  // CreateDirectory (the service and a helper starting together).
  for (int round = 0;; ++round) {
    DWORD attrs = GetFileAttributesW(wpath.c_str());
    bool exists = false;
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      // A junction or symbolic link would hand our writes to wherever it points.
      bool realDir =
          (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
      std::optional<std::string> owner = realDir ? ownerOf(wpath) : std::nullopt;
      if (owner && trusted(*owner)) {
        exists = true;
      } else {
        std::string aside = asideName(path, base::unixNanos(std::chrono::system_clock::now()));
        // MoveFileEx renames a junction or link itself, never its target.
        if (!MoveFileExW(wpath.c_str(), base::wide(aside).c_str(), MOVEFILE_REPLACE_EXISTING)) {
          return base::fail(fmt::format("carpeta {} no confiable y no se pudo apartar", path),
                            lastError());
        }
      }
    }
    if (!exists) {
      SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
      if (!CreateDirectoryW(wpath.c_str(), &sa)) {
        DWORD err = GetLastError();
        if (err == ERROR_ALREADY_EXISTS && round == 0) continue;
        return base::fail(fmt::format("no se pudo crear {}", path), winError(err));
      }
    }
    return protect(path, wpath, sd->get());
  }
}

std::string InstallDir() {
  std::string programFiles = envVar(L"ProgramFiles");
  if (programFiles.empty()) programFiles = "C:\\Program Files";
  return cleanPath(programFiles + "\\Tolvo Nirvel", PathStyle::Windows);
}

std::string ExePath() {
  return InstallDir() + "\\tolvo-nirvel.exe";
}

}  // namespace tolvo::nirvel
