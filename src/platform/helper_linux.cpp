// The helper process's platform on Linux: the X11 screen and input on one desk thread, the
// XInput 2 local-input monitor, and the plain facts. The session window and the side services
// that have their own Linux implementations are set by whoever owns them; this record only
// fills what the X11 layer provides and leaves the rest empty (absent).
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ipc/pipe_posix_detail.h"
#include "ipc/xserver_linux.h"
#include "platform/input_block.h"
#include "platform/os_release.h"
#include "platform/platform.h"
#include "platform/x11.h"

namespace tolvo::platform {

pid_t sessionXServer() {
  if (const char* v = std::getenv("TOLVO_SERVIDOR_X")) {
    char* end = nullptr;
    long pid = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && pid > 0) return pid_t(pid);
  }
  const char* display = std::getenv("DISPLAY");
  int n = display ? ipc::sessionFromDisplay(display) : -1;
  if (n < 0) return 0;
  auto server = ipc::xServerOf(uint32_t(n));
  return server ? server->pid : 0;
}

Platform newHelper(base::LoggerPtr log, std::function<base::Status()> sas,
                   std::function<base::Status()> lock, std::filesystem::path downloadsDir) {
  if (!log) log = base::discardLogger();
  Platform p;
  // The helper serves one X server, the one its session was vetted on; the service names it,
  // and a helper started by hand vets its display itself.
  X11Options opt;
  opt.reopen = false;
  opt.server = sessionXServer();
  if (opt.server > 0) {
    opt.display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  } else {
    log->warn("pantalla X sin servidor de confianza",
              {{"pantalla", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ""}});
  }
  X11Devices x = makeX11(log, opt, std::move(sas), std::move(lock));
  p.screen = x.screen;
  p.input = x.input;
  p.downloadsDir = std::move(downloadsDir);
  p.selfDelete = [] {};
  p.safeMode = false;  // Linux has no safe-mode boot
  // Floated devices still report raw events; while privacy holds them they never count.
  p.local = std::make_shared<X11LocalInput>(
      log, opt.display, [] { return localInputBlocked().load(); }, opt.server);
  p.elevated = geteuid() == 0;
  std::ifstream in("/etc/os-release");
  std::stringstream text;
  text << in.rdbuf();
  p.osName = osNameFromOsRelease(text.str());
  return p;
}

}  // namespace tolvo::platform
