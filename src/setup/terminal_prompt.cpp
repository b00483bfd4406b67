#include "setup/terminal_prompt.h"

namespace tolvo::setup {

bool promptForPassword(PasswordTries& tries,
                       const std::function<std::optional<std::string>()>& read,
                       const std::function<void(std::string_view)>& say,
                       const std::function<void(std::chrono::seconds)>& wait) {
  say("Desinstalar Tolvo Nirvel: para desinstalar el soporte remoto de Grupo Quesna de este "
      "equipo hace falta la contraseña de desinstalación.");
  while (true) {
    auto line = read();
    if (!line) return false;
    auto o = tries.enter(*line);
    switch (o.kind) {
      case PasswordTries::Kind::Accepted:
        return true;
      case PasswordTries::Kind::Empty:
        say(o.status);
        break;
      case PasswordTries::Kind::Wrong:
        say(o.status);
        wait(o.wait);
        break;
      case PasswordTries::Kind::TooMany:
        say(o.status);
        return false;
    }
  }
}

}  // namespace tolvo::setup
