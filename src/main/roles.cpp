#include "main/roles.h"

#include <fmt/format.h>

#include <cstdio>

#include "main/self_update.h"
#include "nirvel/trayapp.h"
#include "setup/interactive.h"
#include "setup/silent.h"
#include "wallpaper/wallpaper.h"
#include "winshell/winshell.h"

namespace tolvo::main {
namespace {

setup::SilentArgs silentArgs(std::span<const std::string> args) {
  return {flagValue(args, "--clave").value_or(""), flagValue(args, "--origen").value_or(""),
          flagValue(args, "--msi").value_or("")};
}

}  // namespace

std::optional<int> runSharedRole(const Decision& decision, std::span<const std::string> args) {
  switch (decision.role) {
    case Role::Nothing:
      return 0;
    case Role::Status:
      nirvel::OpenStatus(nirvel::systemTrayDeps());
      return 0;
    case Role::SendTo:
      nirvel::SendToTech(decision.tail, nirvel::systemTrayDeps());
      return 0;
    case Role::SelfUpdate:
      return runSelfUpdateRole(decision.value);
    case Role::MsiInstall:
      return setup::msiAction(setup::MsiMode::Install, silentArgs(args));
    case Role::MsiUninstall:
      return setup::msiAction(setup::MsiMode::Uninstall, silentArgs(args));
    case Role::Install:
      setup::install();
      return 0;
    case Role::Uninstall:
      setup::uninstall();
      return 0;
    case Role::Wallpaper:
      // The service reads a failure from the exit code and this line.
      if (auto st = wallpaper::RunFlag(decision.value); !st)
        return refuse("tolvo-nirvel: " + st.error().text());
      return 0;
    case Role::Service:
    case Role::Helper:
    case Role::Tray:
    case Role::RelaunchElevated:
      return std::nullopt;
  }
  return std::nullopt;
}

int refuse(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  return 1;
}

std::string unavailableText(Role role) {
  return fmt::format("tolvo-nirvel: el modo {} no está disponible en esta versión",
                     roleLabel(role));
}

std::string notOnThisSystemText(Role role) {
  return fmt::format("tolvo-nirvel: el modo {} no existe en este sistema", roleLabel(role));
}

std::string relaunchFailedText(std::string_view reason) {
  return fmt::format(
      "Para instalar o desinstalar Tolvo Nirvel hacen falta permisos de administrador.\n\n({})",
      reason);
}

std::optional<std::string> relaunchOutcomeText(const base::Status& ran) {
  if (ran || ran.error().code().value() == winshell::kCancelledByUser) return std::nullopt;
  return relaunchFailedText(ran.error().text());
}

}  // namespace tolvo::main
