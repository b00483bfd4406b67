#include <cstdio>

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
    case Role::Tray:
    case Role::MsiInstall:
    case Role::MsiUninstall:
      // The notification area and Windows Installer have no counterpart here.
      return refuse(notOnThisSystemText(decision.role));
    case Role::RelaunchElevated:
      // There is no elevation prompt to go through: the user has to start it as root.
      return refuse(relaunchFailedText("ejecútalo como administrador (root)"));
    case Role::Service:
    case Role::Wallpaper:
    case Role::Helper:
    case Role::Status:
    case Role::SelfUpdate:
    case Role::SendTo:
    case Role::Uninstall:
    case Role::Install:
      break;
  }
  return refuse(unavailableText(decision.role));
}

}  // namespace tolvo::main
