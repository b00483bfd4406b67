// The helper process's platform on Linux: the X11 screen and input on one desk thread, the
// XInput 2 local-input monitor, and the plain facts. The session window and the side services
// that have their own Linux implementations are set by whoever owns them; this record only
// fills what the X11 layer provides and leaves the rest empty (absent).
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/os_release.h"
#include "platform/platform.h"
#include "platform/x11.h"

namespace tolvo::platform {

Platform newHelper(base::LoggerPtr log, std::function<base::Status()> sas,
                   std::function<base::Status()> lock, std::filesystem::path downloadsDir) {
  if (!log) log = base::discardLogger();
  Platform p;
  X11Devices x = makeX11(log, X11Options{}, std::move(sas), std::move(lock));
  p.screen = x.screen;
  p.input = x.input;
  p.downloadsDir = std::move(downloadsDir);
  p.selfDelete = [] {};
  p.safeMode = false;  // Linux has no safe-mode boot
  p.local = std::make_shared<X11LocalInput>(log, std::string{});
  p.elevated = geteuid() == 0;
  std::ifstream in("/etc/os-release");
  std::stringstream text;
  text << in.rdbuf();
  p.osName = osNameFromOsRelease(text.str());
  return p;
}

}  // namespace tolvo::platform
