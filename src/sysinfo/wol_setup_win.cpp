// Wake-on-LAN preparation on Windows: the PowerShell script that prepares the adapters and
// switches fast start-up off.
#include "sysinfo/powershell.h"
#include "sysinfo/wol_setup.h"

namespace tolvo::sysinfo {

base::Result<std::string> WolSetup() {
  return wolSetupWith(systemRunner());
}

}  // namespace tolvo::sysinfo
