// The entry dispatch: which role the one executable plays, from how it was started and its
// command line. Pure; the facts about the process are gathered by launch.h.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::main {

enum class Role {
  Service,           // started by the service manager
  Wallpaper,         // --fondo[=azul|normal]
  Helper,            // --ayudante
  Tray,              // --bandeja
  Status,            // --abrir
  SelfUpdate,        // --actualizar-servicio=<version>, elevated
  Nothing,           // --actualizar-servicio without elevation: return at once
  SendTo,            // --enviar <files...> as the first argument
  MsiInstall,        // --instalar-silencioso
  MsiUninstall,      // --desinstalar-silencioso
  Uninstall,         // /desinstalar or --desinstalar, elevated
  Install,           // anything else, elevated
  RelaunchElevated,  // anything else, not elevated
};

// What the process knows about its own start.
struct StartFacts {
  bool startedByServiceManager = false;
  bool elevated = false;
};

struct Decision {
  Role role = Role::RelaunchElevated;
  // The flag's value for Wallpaper and SelfUpdate.
  std::string value;
  // The files for SendTo; every argument after the program for RelaunchElevated.
  std::vector<std::string> tail;

  friend bool operator==(const Decision&, const Decision&) = default;
};

// The value of `flag` in args[1...]: the first argument equal to the flag gives "", the first
// one beginning with the flag and '=' gives the text after that '='. nullopt when absent.
// args[0], the program, is never examined.
std::optional<std::string> flagValue(std::span<const std::string> args, std::string_view flag);

Decision dispatch(std::span<const std::string> args, const StartFacts& facts);

// How a role is named in messages: "--bandeja", "de instalación".
std::string_view roleLabel(Role role);

}  // namespace tolvo::main
