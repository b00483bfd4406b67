// The PowerShell programs of the inventory and of the Wake-on-LAN preparation, run through a
// Runner, and the reading of what they print.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "sysinfo/run.h"
#include "sysinfo/sysinfo.h"

namespace tolvo::sysinfo {

inline constexpr std::chrono::seconds kSlowQueryLimit{25};
inline constexpr std::chrono::seconds kWolSetupLimit{75};

// powershell.exe under the system folder (from %SystemRoot%, else C:\Windows).
std::string powerShellPath();
// The arguments that run `script`: no profile, not interactive, any execution policy.
std::vector<std::string> powerShellArgs(const std::string& script);

extern const char* const kSlowQueryScript;
extern const char* const kWolSetupScript;

// The slow facts through `run`; a failed run or output that is not the JSON object gives none.
SlowFacts slowQueryWith(const Runner& run);

// The preparation's summary (lines separated by line feeds) or its error.
base::Result<std::string> wolSetupWith(const Runner& run);
// The rule over a finished run: carriage returns out, white space trimmed; a failed run is
// "PowerShell: " and the output (or the run's error when there is none); an empty success is
// "PowerShell no ha devuelto nada".
base::Result<std::string> wolSetupResult(const RunOutput& out);

}  // namespace tolvo::sysinfo
