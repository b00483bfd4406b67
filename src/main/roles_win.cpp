#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "audio/source.h"
#include "base/text.h"
#include "clip/clipboard.h"
#include "main/roles.h"
#include "main/settings.h"
#include "nirvel/helper_process.h"
#include "nirvel/logfile.h"
#include "nirvel/service.h"
#include "nirvel/trayapp.h"
#include "platform/platform.h"
#include "privacy/privacy.h"
#include "files/userfiles.h"
#include "setup/service_hooks.h"
#include "winshell/winshell.h"

namespace tolvo::main {
namespace {

int runHelperRole(std::span<const std::string> args) {
  nirvel::HelperFlags flags{flagValue(args, "--token").value_or(""),
                            flagValue(args, "--tecnico").value_or(""),
                            flagValue(args, "--sesion").value_or("")};
  nirvel::OpenedLog log = nirvel::OpenLog("ayudante.log");
  nirvel::HelperDeps deps = nirvel::systemHelperDeps();
  deps.newPlatform = [](base::LoggerPtr l, std::function<base::Status()> sas,
                        std::function<base::Status()> lock,
                        std::filesystem::path downloads) -> base::Result<platform::Platform> {
    auto p = platform::newHelper(l, std::move(sas), std::move(lock), std::move(downloads));
    p.clipboard = clip::makeWinClipboard();
    if (!p.privacy) p.privacy = privacy::makePrivacy(l);
    p.audio = audio::systemSource(l);
    files::offerUserFiles(p);
    p.fileRoots = files::fileRoots;  // opens the file manager's "fs" channel
    return p;
  };
  // The session engine (app::RunDirect) joins here when it lands; until then the helper logs
  // that this build has none.
  return nirvel::runHelper(std::move(flags), log.logger, std::move(deps));
}

// Starts this program again through the elevation prompt with the same arguments and waits for
// the elevated copy. A declined prompt ends silently.
int relaunchElevated(const std::vector<std::string>& arguments) {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::filesystem::path exe(std::wstring(self, n));
  // The elevated copy's exit code is not ours to pass on.
  base::Status ran;
  if (auto code = winshell::RunAsAdminFrom(nullptr, exe, arguments, winshell::kInfinite); !code) {
    ran = base::fail(code.error());
  }
  if (auto text = relaunchOutcomeText(ran)) {
    winshell::MessageBox(*text, winshell::box::kIconWarning);
  }
  return 0;
}

}  // namespace

int runRole(const Decision& decision, std::span<const std::string> args) {
  if (auto code = runSharedRole(decision, args)) return *code;
  switch (decision.role) {
    case Role::RelaunchElevated:
      return relaunchElevated(decision.tail);
    case Role::Service:
      return nirvel::RunService(std::string(kVersion), setup::addServiceHooks);
    case Role::Helper:
      return runHelperRole(args);
    case Role::Tray:
      nirvel::RunTray();
      return 0;
    default:
      break;
  }
  return refuse(unavailableText(decision.role));
}

}  // namespace tolvo::main
