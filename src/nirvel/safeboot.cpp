#include "nirvel/safeboot.h"

#include <filesystem>
#include <system_error>

#include "agent/config_io.h"

namespace tolvo::nirvel {

namespace fs = std::filesystem;

std::vector<std::string> windowsShutdownArgs() {
  return {"/r", "/f", "/t", "5", "/d", "p:0:0", "/c", std::string(kRebootMessage)};
}

base::Status Reboot(const SafeBoot& sb, bool safe) {
  if (safe) {
    if (!sb.allowInSafeMode || sb.bcdedit.empty()) {
      return base::fail("este sistema no tiene modo seguro: el equipo no se reinicia");
    }
    const std::string prefix = "no se puede preparar el modo seguro";
    if (auto st = sb.allowInSafeMode(); !st) return base::fail(prefix, st.error());
    if (auto st = sb.run(sb.bcdedit, {"/set", "{current}", "safeboot", "network"}); !st) {
      return base::fail(prefix, st.error());
    }
    // Without the marker the next start only misses the clean-up; the restart still helps.
    (void)agent::detail::writePrivateFile(sb.marker, kSafeBootMarkerText);
  }
  auto st = sb.run(sb.shutdown, sb.shutdownArgs);
  // No restart is coming: a later, unrelated restart must not land in safe mode.
  if (!st && safe) (void)ClearSafeBoot(sb);
  return st;
}

base::Status ClearSafeBoot(const SafeBoot& sb) {
  std::error_code ec;
  if (sb.marker.empty() || !fs::exists(sb.marker, ec)) return base::ok();
  if (!sb.bcdedit.empty()) {
    if (auto st = sb.run(sb.bcdedit, {"/deletevalue", "{current}", "safeboot"}); !st) return st;
  }
  fs::remove(sb.marker, ec);
  if (ec) return base::fail(base::Error::fromCode(ec, "no se pudo borrar " + sb.marker));
  return base::ok();
}

}  // namespace tolvo::nirvel
