#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/app.h"
#include "app/headless_ui.h"
#include "clip/clipboard.h"
#include "audio/source.h"
#include "base/unique_handle.h"
#include "files/userfiles.h"

#include "main/roles.h"
#include "main/settings.h"
#include "nirvel/helper_env.h"
#include "nirvel/helper_process.h"
#include "nirvel/logfile.h"
#include "nirvel/service.h"
#include "nirvel/trayapp.h"
#include "platform/platform.h"
#include "platform/ui_linux.h"
#include "platform/x11.h"
#include "privacy/privacy.h"
#include "setup/service_hooks.h"
#include "tunnel/tunnel.h"

namespace tolvo::main {
namespace {

std::optional<std::string> environment(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Ends the session when the X server it was started for exits: the display number may be taken
// by another server later, and that one is nobody this session was meant for.
std::jthread watchXServer(pid_t server, std::shared_ptr<app::CommandQueue> commands,
                          base::LoggerPtr log) {
  return std::jthread([server, commands, log](std::stop_token st) {
    const base::UniqueFd pidfd(int(::syscall(SYS_pidfd_open, server, 0)));
    // Declared before the callback, so that it stays open until no stop can write to it.
    const base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::stop_callback cb(st, [fd = wake.get()] {
      uint64_t one = 1;
      [[maybe_unused]] auto r = ::write(fd, &one, sizeof one);
    });
    bool gone = !pidfd;  // already exited
    while (!gone && !st.stop_requested()) {
      pollfd p[2] = {{pidfd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno != EINTR) break;
      if (n > 0 && (p[0].revents & POLLIN)) gone = true;
    }
    if (gone && !st.stop_requested()) {
      log->warn("el servidor X de la sesión ha terminado: se cierra la sesión",
                {{"servidor", long(server)}});
      (void)commands->post(app::Command{std::string(app::kScreenGone), {}}, st);
    }
  });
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
  // The session window on the helper's display. Without a display, status, chat and notices go
  // to the log, and nothing is asked of a user who cannot be shown the question.
  if (!p.ui) p.ui = platform::newGtkUI(log);
  if (!p.ui) p.ui = std::make_shared<app::HeadlessUI>(log, false);
  std::jthread xWatch;
  if (pid_t server = platform::sessionXServer(); server > 0) {
    if (!cfg.Commands) cfg.Commands = std::make_shared<app::CommandQueue>(nirvel::kHelperQueue);
    xWatch = watchXServer(server, cfg.Commands, log);
  }
  app::Env env;
  env.tunnel = tunnel::makeTunnelTask();
  return app::RunDirect(token, tech, std::move(p), std::move(log), std::move(cfg), std::move(env));
}

int runHelperRole(std::span<const std::string> args) {
  nirvel::HelperFlags flags{flagValue(args, "--token").value_or(""),
                            flagValue(args, "--tecnico").value_or(""),
                            flagValue(args, "--sesion").value_or("")};
  // A helper runs as the session's user, who can read neither the service's data folder nor
  // the device configuration: the service opened the log as standard error and put the
  // console's address in the environment. Started any other way, it reads both itself.
  nirvel::OpenedLog log;
  if (environment(nirvel::kLogVariable) == "2") {
    log.logger = base::textLogger([](std::string_view line) {
      while (!line.empty()) {
        ssize_t n = ::write(2, line.data(), line.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        line.remove_prefix(size_t(n));
      }
    });
  } else {
    log = nirvel::OpenLog("ayudante.log");
  }
  nirvel::HelperDeps deps = nirvel::systemHelperDeps();
  if (auto facts = environment(nirvel::kConsoleVariable)) {
    deps.loadConfig = [facts = *facts] { return nirvel::decodeConsoleFacts(facts); };
  }
  deps.newPlatform = [](base::LoggerPtr l, std::function<base::Status()> sas,
                        std::function<base::Status()> lock,
                        std::filesystem::path downloads) -> base::Result<platform::Platform> {
    auto p = platform::newHelper(l, std::move(sas), std::move(lock), std::move(downloads));
    // Without the selection the session simply shares no clipboard.
    const char* display = std::getenv("DISPLAY");
    if (auto c = clip::makeX11Clipboard(display ? display : "", platform::sessionXServer(), l)) {
      p.clipboard = *c;
    } else {
      l->warn("sin portapapeles compartido", {{"err", c.error()}});
    }
    if (!p.privacy) p.privacy = privacy::makePrivacy(l);
    p.audio = audio::systemSource(l);
    files::offerUserFiles(p);
    p.fileRoots = files::fileRoots;  // opens the file manager's "fs" channel
    return p;
  };
  deps.runSession = runSession;
  return nirvel::runHelper(std::move(flags), log.logger, std::move(deps));
}

}  // namespace

int runRole(const Decision& decision, std::span<const std::string> args) {
  if (auto code = runSharedRole(decision, args)) return *code;
  switch (decision.role) {
    case Role::Tray:
      if (!environment("DISPLAY")) {
        return refuse("tolvo-nirvel: el modo --bandeja necesita una pantalla (DISPLAY)");
      }
      nirvel::RunTray();
      return 0;
    case Role::RelaunchElevated:
      // There is no elevation prompt to go through: the user has to start it as root.
      return refuse(relaunchFailedText("ejecútalo como administrador (root)"));
    case Role::Service:
      return nirvel::RunService(std::string(kVersion), setup::addServiceHooks);
    case Role::Helper:
      return runHelperRole(args);
    default:
      break;
  }
  return refuse(unavailableText(decision.role));
}

}  // namespace tolvo::main
