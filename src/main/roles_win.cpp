#include <windows.h>

#include <cstdio>

#include "main/roles.h"

namespace tolvo::main {
namespace {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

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
      std::wstring text = widen(relaunchFailedText(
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
