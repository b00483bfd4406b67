#include <windows.h>

#include <cstdio>

#include "base/text.h"
#include "main/roles.h"

namespace tolvo::main {
namespace {

int refuse(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  return 1;
}

}  // namespace

int runRole(const Decision& decision, std::span<const std::string>) {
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
    case Role::Wallpaper:
    case Role::Helper:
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
