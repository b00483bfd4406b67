#include "main/roles.h"

#include <fmt/format.h>

#include "winshell/winshell.h"

namespace tolvo::main {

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
