// Where an installation puts things: the program, its data, the service registration, the entry
// that starts the tray at every logon, the menu entry and the record of what is installed. Every
// place is a field, so that tests point the whole installation at a folder of their own.
#pragma once

#include <string>
#include <string_view>

namespace tolvo::setup {

inline constexpr std::string_view kServiceName = "TolvoNirvel";
inline constexpr std::string_view kDisplayName = "Tolvo Nirvel";
inline constexpr std::string_view kServiceDescription =
    "Acceso remoto desatendido de Quesna Remote Support (Grupo Quesna).";
inline constexpr std::string_view kPublisher = "Grupo Quesna";
inline constexpr std::string_view kMenuDescription =
    "Estado de Tolvo Nirvel (acceso remoto de Quesna)";
// Windows: the value under the machine's Run key and the key of the installed programs list.
inline constexpr std::string_view kRunValue = "Tolvo Nirvel";
inline constexpr std::string_view kRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kUninstallKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TolvoNirvel";
inline constexpr std::string_view kSafeBootKey =
    "SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Network\\TolvoNirvel";
inline constexpr std::string_view kUninstallArgument = "/desinstalar";

struct Places {
  std::string installDir;
  std::string exePath;
  std::string dataDir;     // the service data folder, protected by the data tree's rules
  std::string configPath;  // the device configuration inside dataDir
  std::string logDir;      // the parent of dataDir, where the unattended actions log
  // Windows: the Start-menu shortcut. Linux: the desktop menu entry.
  std::string startMenuLink;
  // Linux only (Windows keeps these in the registry and the service manager):
  std::string runEntry;  // the tray's autostart entry, read at every graphical logon
  std::string unitPath;  // the systemd unit
  // Installed version and installer product code: "instalacion.json" in the data folder
  // ({"version", "productCode"}), so that removing the data folder forgets the installation.
  std::string record;
};

// The places of this system. The data folder follows the data tree's base (ProgramData).
Places systemPlaces();

// The Linux places with `root` in front of every fixed folder (the data folder still follows
// ProgramData, which a test points under the same root).
Places placesUnder(const std::string& root);

}  // namespace tolvo::setup
