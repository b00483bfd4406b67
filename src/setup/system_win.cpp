// The Windows pieces of an installation: the service manager, the machine's Run value, the
// Start-menu shortcut, the installed programs entry and the delayed removal of the program
// folder.
#include <windows.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "agent/enroll.h"
#include "base/text.h"
#include "nirvel/datadir.h"
#include "nirvel/sessions.h"
#include "nirvel/win_handle.h"
#include "setup/steps.h"
#include "setup/win_registry.h"
#include "setup/win_service.h"
#include "winshell/winshell.h"

namespace tolvo::setup {
namespace {

namespace fs = std::filesystem;

std::string systemRoot() {
  const wchar_t* v = ::_wgetenv(L"SystemRoot");
  return v == nullptr || *v == 0 ? std::string("C:\\Windows") : base::narrow(v);
}

// Starts a program without a window and without waiting for it.
void startHidden(const std::string& program, const std::string& commandLine) {
  std::wstring app = base::wide(program);
  std::wstring line = base::wide(commandLine);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE,
                     CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

}  // namespace

bool processElevated() {
  TOKEN_ELEVATION e{};
  DWORD size = 0;
  return GetTokenInformation(GetCurrentProcessToken(), TokenElevation, &e, sizeof e, &size) &&
         e.TokenIsElevated != 0;
}

SetupSystem setupFor(Places places, std::shared_ptr<ServiceControl> service) {
  SetupSystem s;
  s.places = places;
  s.service = std::move(service);
  s.runningExe = nirvel::currentExe();
  s.killOthers = [] {
    (void)winshell::Hidden("taskkill", {"/F", "/FI", "IMAGENAME eq tolvo-nirvel.exe", "/FI",
                                        fmt::format("PID ne {}", GetCurrentProcessId())});
  };
  s.setRunKey = [exe = places.exePath](bool on) -> base::Status {
    auto key = openKey(std::string(kRunKey), KEY_SET_VALUE);
    if (!key) return base::ok();
    if (on) return setString(*key, std::string(kRunValue), runValueData(exe));
    RegDeleteValueW(key->get(), base::wide(kRunValue).c_str());
    return base::ok();
  };
  s.createStartMenu = [places] {
    return winshell::CreateShortcut({places.startMenuLink, places.exePath, "--abrir",
                                     places.installDir, std::string(kMenuDescription)});
  };
  s.removeStartMenu = [link = places.startMenuLink] { DeleteFileW(base::wide(link).c_str()); };
  s.writeUninstallKey = [places](const std::string& version) -> base::Status {
    auto key = createKey(std::string(kUninstallKey));
    if (!key) return base::fail(key.error());
    const std::pair<const char*, std::string> strings[] = {
        {"DisplayName", std::string(kDisplayName)},
        {"DisplayVersion", version},
        {"Publisher", std::string(kPublisher)},
        {"DisplayIcon", places.exePath},
        {"InstallLocation", places.installDir},
        {"UninstallString", uninstallString(places.exePath)},
    };
    for (const auto& [name, value] : strings) {
      if (auto st = setString(*key, name, value); !st) return st;
    }
    for (const char* name : {"NoModify", "NoRepair"}) {
      if (auto st = setDword(*key, name, 1); !st) return st;
    }
    std::error_code ec;
    if (auto size = fs::file_size(base::wide(places.exePath), ec); !ec) {
      if (auto st = setDword(*key, "EstimatedSize", estimatedSizeKiB(size)); !st) return st;
    }
    return base::ok();
  };
  s.removeUninstallKey = [] { deleteTree(std::string(kUninstallKey)); };
  s.sasPolicy = []() -> base::Status {
    if (auto r = nirvel::EnsureSASPolicy(); !r) return base::fail(r.error());
    return base::ok();
  };
  s.removeSafeBoot = [] { deleteTree(std::string(kSafeBootKey)); };
  s.removeFilesLater = [places] {
    auto cmd = winshell::HiddenCmd(removeLaterCommand(places.configPath, places.installDir));
    startHidden(cmd.program.string(), cmd.commandLine);
  };
  s.secureDataDir = [dir = places.dataDir] { return nirvel::secureDirFor(dir); };
  s.unenroll = [](const agent::Config& cfg) { return agent::Unenroll(cfg); };
  s.installedVersion = [] { return readString(std::string(kUninstallKey), "DisplayVersion"); };
  s.productCode = [] { return readString(std::string(kUninstallKey), "TolvoMSIProductCode"); };
  s.setProductCode = [](const std::string& code) {
    if (code.empty()) return;
    if (auto key = createKey(std::string(kUninstallKey))) {
      (void)setString(*key, "TolvoMSIProductCode", code);
    }
  };
  s.removeInstallerLater = [](const std::string& code) {
    const std::string msiexec = systemRoot() + "\\System32\\msiexec.exe";
    startHidden(msiexec, base::joinWindowsArgs({msiexec, "/x", code, "/qn"}));
  };
  s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return s;
}

SetupSystem systemSetup() {
  Places p = systemPlaces();
  auto service = systemServiceControl(p);
  return setupFor(std::move(p), std::move(service));
}

}  // namespace tolvo::setup
