// The uninstall password asked on a terminal, for machines where it is removed from a shell.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "setup/uninstall_password.h"

namespace tolvo::setup {

inline constexpr std::string_view kNoTerminalText =
    "Para desinstalar Tolvo Nirvel hace falta escribir la contraseña de desinstalación en un "
    "terminal.";

// The rules of the window on a terminal: `read` gives one typed line (nullopt at the end of the
// input, which gives up), `say` shows a status line, `wait` holds the next try back. True when
// the right password was typed.
bool promptForPassword(PasswordTries& tries,
                       const std::function<std::optional<std::string>()>& read,
                       const std::function<void(std::string_view)>& say,
                       const std::function<void(std::chrono::seconds)>& wait);

}  // namespace tolvo::setup
