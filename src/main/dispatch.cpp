#include "main/dispatch.h"

namespace tolvo::main {

std::optional<std::string> flagValue(std::span<const std::string> args, std::string_view flag) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == flag) return std::string();
    if (a.size() > flag.size() && a.starts_with(flag) && a[flag.size()] == '=') {
      return std::string(a.substr(flag.size() + 1));
    }
  }
  return std::nullopt;
}

Decision dispatch(std::span<const std::string> args, const StartFacts& facts) {
  if (facts.startedByServiceManager) return {Role::Service, {}, {}};
  if (auto v = flagValue(args, "--fondo")) return {Role::Wallpaper, *v, {}};
  if (flagValue(args, "--ayudante")) return {Role::Helper, {}, {}};
  if (flagValue(args, "--bandeja")) return {Role::Tray, {}, {}};
  if (flagValue(args, "--abrir")) return {Role::Status, {}, {}};
  if (auto v = flagValue(args, "--actualizar-servicio")) {
    // The service starts the downloaded program with this flag; a user who runs it by hand
    // gets nothing, and never an elevation prompt.
    if (!facts.elevated) return {Role::Nothing, {}, {}};
    return {Role::SelfUpdate, *v, {}};
  }
  if (args.size() > 1 && args[1] == "--enviar") {
    return {Role::SendTo, {}, std::vector<std::string>(args.begin() + 2, args.end())};
  }
  if (flagValue(args, "--instalar-silencioso")) return {Role::MsiInstall, {}, {}};
  if (flagValue(args, "--desinstalar-silencioso")) return {Role::MsiUninstall, {}, {}};
  if (facts.elevated) {
    if (flagValue(args, "/desinstalar") || flagValue(args, "--desinstalar")) {
      return {Role::Uninstall, {}, {}};
    }
    return {Role::Install, {}, {}};
  }
  std::vector<std::string> tail;
  if (args.size() > 1) tail.assign(args.begin() + 1, args.end());
  return {Role::RelaunchElevated, {}, std::move(tail)};
}

std::string_view roleLabel(Role role) {
  switch (role) {
    case Role::Service:
      return "servicio";
    case Role::Wallpaper:
      return "--fondo";
    case Role::Helper:
      return "--ayudante";
    case Role::Tray:
      return "--bandeja";
    case Role::Status:
      return "--abrir";
    case Role::SelfUpdate:
    case Role::Nothing:
      return "--actualizar-servicio";
    case Role::SendTo:
      return "--enviar";
    case Role::MsiInstall:
      return "--instalar-silencioso";
    case Role::MsiUninstall:
      return "--desinstalar-silencioso";
    case Role::Uninstall:
      return "de desinstalación";
    case Role::Install:
      return "de instalación";
    case Role::RelaunchElevated:
      return "de reinicio con permisos de administrador";
  }
  return "desconocido";
}

}  // namespace tolvo::main
