#include <windows.h>

#include <cstdio>

#include "base/text.h"
#include "main/roles.h"
#include "main/settings.h"
#include "nirvel/helper_process.h"
#include "nirvel/logfile.h"
#include "nirvel/service.h"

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
  // The Windows platform layer and the session engine join here when they land in this build.
  return nirvel::runHelper(std::move(flags), log.logger, nirvel::systemHelperDeps());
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
