// Restarting the computer on the console's order, normally or into safe mode with networking,
// and putting the normal start-up back at the next service start. Every tool runs through the
// record's runner, so nothing here restarts a machine unless the runner really runs the tools.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvo::nirvel {

// Runs a console program and waits for it (the hidden run in production).
using ToolRunner =
    std::function<base::Status(std::string_view program, const std::vector<std::string>& args)>;

inline constexpr std::string_view kSafeBootMarkerName = "modo-seguro.txt";
inline constexpr std::string_view kSafeBootMarkerText =
    "arranque en modo seguro pedido desde la consola\r\n";
inline constexpr std::string_view kRebootMessage =
    "Un técnico de Quesna está reiniciando este equipo.";

// The machine's tools and places for a restart.
struct SafeBoot {
  ToolRunner run;
  // The boot-configuration tool; empty where the system has no safe mode.
  std::string bcdedit;
  // Lets the service start in safe mode with networking; empty where there is no safe mode.
  std::function<base::Status()> allowInSafeMode;
  // The restart tool and its arguments (a restart about 5 s later).
  std::string shutdown;
  std::vector<std::string> shutdownArgs;
  // Full path of the marker that remembers a pending safe-mode start.
  std::string marker;
};

// Schedules the restart and returns; with `safe`, the next start is in safe mode with networking.
// When the restart tool fails after the boot setting was written, the setting is removed again.
base::Status Reboot(const SafeBoot& sb, bool safe);

// At every service start: while the marker exists, removes the safe-mode boot setting, and the
// marker once that worked.
base::Status ClearSafeBoot(const SafeBoot& sb);

// Writes the safe-mode service entry (Windows); elsewhere answers that there is no safe mode.
base::Status allowInSafeMode();

// The restart tool's arguments on Windows: restart, force, 5 s, planned reason, the message.
std::vector<std::string> windowsShutdownArgs();

// This system's tools and places (safeboot_win.cpp / safeboot_linux.cpp), the marker in
// `dataDir`.
SafeBoot systemSafeBoot(const std::string& dataDir);

}  // namespace tolvo::nirvel
