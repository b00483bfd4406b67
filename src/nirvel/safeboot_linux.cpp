// Linux has no safe mode to boot into. A restart goes through the system manager, 5 s later like
// on Windows, so that the service can still tell its helpers before it is stopped.
#include <filesystem>

#include "nirvel/hidden.h"
#include "nirvel/safeboot.h"

namespace tolvo::nirvel {

base::Status allowInSafeMode() {
  return base::fail("este sistema no tiene modo seguro");
}

SafeBoot systemSafeBoot(const std::string& dataDir) {
  SafeBoot sb;
  sb.run = hidden;
  sb.shutdown = "systemd-run";
  sb.shutdownArgs = {"--quiet", "--collect", "--on-active=5", "--timer-property=AccuracySec=100ms",
                     "systemctl", "reboot"};
  sb.marker = (std::filesystem::path(dataDir) / kSafeBootMarkerName).string();
  return sb;
}

}  // namespace tolvo::nirvel
