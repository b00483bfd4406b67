#include "main/roles.h"

#include <fmt/format.h>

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

}  // namespace tolvo::main
