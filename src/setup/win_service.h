// The Windows service's registration as the service manager and the installed programs list
// keep it: pure rules here, the calls in the Windows files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "setup/service_control.h"

namespace tolvo::setup {

// Restart 5 s, 10 s and 30 s after the first three failures; the count starts over after a day.
inline constexpr unsigned long kRecoveryDelaysMs[3] = {5000, 10000, 30000};
inline constexpr unsigned long kRecoveryResetSeconds = 86400;

// The program quoted by the command-line rules, then " --servicio".
std::string serviceCommandLine(const std::string& exePath);
// "\"<exe>\" --bandeja".
std::string runValueData(const std::string& exePath);
// "\"<exe>\" /desinstalar".
std::string uninstallString(const std::string& exePath);
// The installed programs list's size figure: whole KiB, rounded down.
std::uint32_t estimatedSizeKiB(std::uint64_t bytes);

// The command that, about 14 s later, removes the program folder unless a new configuration
// has appeared by then.
std::string removeLaterCommand(const std::string& configPath, const std::string& installDir);

#ifdef _WIN32
// The service manager for a service of any name (tests register one of their own).
std::shared_ptr<ServiceControl> serviceControlNamed(const std::string& name,
                                                    const std::string& exePath);
#endif

}  // namespace tolvo::setup
