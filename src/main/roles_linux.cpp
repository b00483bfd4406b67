#include <cstdio>
#include <thread>

#include "app/app.h"
#include "app/headless_ui.h"

#include "main/roles.h"
#include "main/settings.h"
#include "nirvel/helper_process.h"
#include "nirvel/logfile.h"
#include "nirvel/service.h"
#include "platform/platform.h"

namespace tolvo::main {
namespace {

int refuse(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  return 1;
}

// The session engine takes its own command records; the helper's queue is forwarded into them
// for as long as the session runs, and the engine's queue closes when the service's stream ends.
base::Status runSession(const std::string& token, const std::string& tech, platform::Platform p,
                        base::LoggerPtr log, nirvel::HelperSettings s) {
  app::Config cfg;
  cfg.Host = s.Host;
  cfg.Ports = s.Ports;
  cfg.Insecure = s.Insecure;
  cfg.Silent = s.Silent;
  cfg.Feedback = s.Feedback;
  cfg.Unattended = s.Unattended;
  cfg.ClientName = s.ClientName;
  cfg.OnEnded = s.OnEnded;
  cfg.IdleLimit = s.IdleLimit;
  std::jthread forwarder;
  if (s.Commands) {
    cfg.Commands = std::make_shared<app::CommandQueue>(nirvel::kHelperQueue);
    forwarder = std::jthread([from = s.Commands, to = cfg.Commands](std::stop_token st) {
      while (auto c = from->pop(st)) {
        if (!to->post(app::Command{c->Cmd, c->Paths}, st)) break;
      }
      to->close();
    });
  }
  // This build has no session window on Linux yet: status, chat and notices go to the log, and
  // nothing is asked of a user who cannot be shown the question.
  if (!p.ui) p.ui = std::make_shared<app::HeadlessUI>(log, false);
  return app::RunDirect(token, tech, std::move(p), std::move(log), std::move(cfg));
}

int runHelperRole(std::span<const std::string> args) {
  nirvel::HelperFlags flags{flagValue(args, "--token").value_or(""),
                            flagValue(args, "--tecnico").value_or(""),
                            flagValue(args, "--sesion").value_or("")};
  nirvel::OpenedLog log = nirvel::OpenLog("ayudante.log");
  nirvel::HelperDeps deps = nirvel::systemHelperDeps();
  deps.newPlatform = [](base::LoggerPtr l, std::function<base::Status()> sas,
                        std::function<base::Status()> lock,
                        std::filesystem::path downloads) -> base::Result<platform::Platform> {
    return platform::newHelper(std::move(l), std::move(sas), std::move(lock), std::move(downloads));
  };
  deps.runSession = runSession;
  return nirvel::runHelper(std::move(flags), log.logger, std::move(deps));
}

}  // namespace

int runRole(const Decision& decision, std::span<const std::string> args) {
  switch (decision.role) {
    case Role::Nothing:
      return 0;
    case Role::Tray:
    case Role::MsiInstall:
    case Role::MsiUninstall:
      // The notification area and Windows Installer have no counterpart here.
      return refuse(notOnThisSystemText(decision.role));
    case Role::RelaunchElevated:
      // There is no elevation prompt to go through: the user has to start it as root.
      return refuse(relaunchFailedText("ejecútalo como administrador (root)"));
    case Role::Service:
      return nirvel::RunService(std::string(kVersion));
    case Role::Helper:
      return runHelperRole(args);
    case Role::Wallpaper:
    case Role::Status:
    case Role::SelfUpdate:
    case Role::SendTo:
    case Role::Uninstall:
    case Role::Install:
      break;
  }
  return refuse(unavailableText(decision.role));
}

}  // namespace tolvo::main
