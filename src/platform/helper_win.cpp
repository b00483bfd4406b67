// The helper process's platform on Windows: screen and input on the desk thread that follows
// the input desktop, the local-input monitor, the session window and the plain facts. The
// side services with Windows implementations of their own (clipboard, privacy, sound, file
// roots, impersonation, OS name) are set by whoever owns them; until then they stay empty, which
// the engine treats as absent.
#include <windows.h>

#include "platform/desk_win.h"
#include "platform/helper_desk.h"
#include "platform/input_block.h"
#include "platform/input_win.h"
#include "platform/local_win.h"
#include "platform/platform.h"
#include "platform/screen_win.h"
#include "platform/ui_win.h"

namespace tolvo::platform {

Platform newHelper(base::LoggerPtr log, std::function<base::Status()> sas,
                   std::function<base::Status()> lock, std::filesystem::path downloadsDir) {
  if (!log) log = base::discardLogger();
  // Before any window, capture or cursor position: all of them in physical pixels.
  enableDPIAwareness();
  auto desk = newDeskThread(log);
  // The request holds for the life of the thread that made it, and the desk thread lives as
  // long as the process.
  desk->run([] { keepDisplayOn(); });

  Platform p;
  p.screen = std::make_shared<HelperScreen>(desk, std::make_unique<GdiScreen>(), log);
  p.input = std::make_shared<HelperInput>(desk, std::make_shared<WinInput>(log), std::move(sas),
                                          std::move(lock));
  p.ui = newWinUI(log);
  p.downloadsDir = std::move(downloadsDir);
  p.selfDelete = [] {};
  p.safeMode = ::GetSystemMetrics(SM_CLEANBOOT) != 0;
  p.local = std::make_shared<WinLocalInput>(log, [] { return localInputBlocked().load(); });
  p.elevated = true;  // the helper runs with the service's token
  return p;
}

}  // namespace tolvo::platform
