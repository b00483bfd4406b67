#include <windows.h>

#include <cstdio>

#include "base/text.h"
#include "main/roles.h"
#include "main/settings.h"
#include "nirvel/helper_process.h"
#include "nirvel/logfile.h"
#include "nirvel/service.h"
#include "platform/platform.h"

namespace tolvo::main {
namespace {

int refuse(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  return 1;
}

int runHelperRole(std::span<const std::string> args) {
  nirvel::HelperFlags flags{flagValue(args, "--token").value_or(""),
                            flagValue(args, "--tecnico").value_or(""),
                            flagValue(args, "--sesion").value_or("")};
  nirvel::OpenedLog log = nirvel::OpenLog("ayudante.log");
  nirvel::HelperDeps deps = nirvel::systemHelperDeps();
  deps.newPlatform = [](base::LoggerPtr l, std::function<base::Status()> sas,
                        std::function<base::Status()> lock,
                        std::filesystem::path downloads) -> base::Result<platform::Platform> {
    return platform::newHelper(std::move(l), std::move(sas), std::move(lock), std::move(downloads));
  };
  // The session engine (app::RunDirect) joins here when it lands; until then the helper logs
  // that this build has none.
  return nirvel::runHelper(std::move(flags), log.logger, std::move(deps));
}

}  // namespace

int runRole(const Decision& decision, std::span<const std::string> args) {
  switch (decision.role) {
    case Role::Nothing:
      return 0;
    case Role::RelaunchElevated: {
      // The relaunch through the "runas" verb comes with the shell helpers; until then the
      // user sees why nothing happens, in the box a failed relaunch shows.
      std::wstring text = base::wide(relaunchFailedText(
          "esta versión aún no puede pedir los permisos por sí misma; ejecútala como "
          "administrador"));
      MessageBoxW(nullptr, text.c_str(), L"Tolvo Nirvel", MB_OK | MB_ICONWARNING);
      return 1;
    }
    case Role::Service:
      return nirvel::RunService(std::string(kVersion));
    case Role::Helper:
      return runHelperRole(args);
    case Role::Wallpaper:
    case Role::Tray:
    case Role::Status:
    case Role::SelfUpdate:
    case Role::SendTo:
    case Role::MsiInstall:
    case Role::MsiUninstall:
    case Role::Uninstall:
    case Role::Install:
      break;
  }
  return refuse(unavailableText(decision.role));
}

}  // namespace tolvo::main
