#include "nirvel/service.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "nirvel/connlog.h"

namespace tolvo::nirvel {

namespace {

const std::string kNoTechnician =
    "Ahora mismo no hay ningún técnico de Quesna conectado a este equipo.";

}  // namespace

Service::Service(std::string version, base::LoggerPtr log, ServiceSystem system, AgentRunner runner)
    : version_(std::move(version)),
      log_(log ? std::move(log) : base::discardLogger()),
      sys_(std::move(system)),
      runner_(std::move(runner)) {}

Service::~Service() {
  pipes_.joinAll();
  stopAgent();
  agents_.joinAll();
  helpers_.reset();
}

agent::Config Service::config() {
  std::lock_guard lock(cfgMu_);
  return cfg_;
}

bool Service::paused() {
  std::lock_guard lock(mu_);
  return paused_;
}

bool Service::online() {
  std::lock_guard lock(mu_);
  return online_;
}

void Service::control(Control c) {
  (void)controls_.tryPost(c);
}

void Service::startAgent() {
  std::lock_guard lock(mu_);
  if (stopRun_ || !runner_) return;
  stopRun_.emplace();
  std::stop_token token = stopRun_->get_token();
  bool started = agents_.spawn([this, token](std::stop_token own) {
    // The run ends on stopAgent (token) or when the service goes away (own).
    base::Cancel both(token, own);
    runner_(both.token(), *this);
  });
  if (!started) {
    // Left stopped, so that the next "reanudar" tries again.
    stopRun_.reset();
    log_->error("canal con la consola no iniciado: el sistema no deja abrir otra tarea");
  }
}

void Service::stopAgent() {
  std::lock_guard lock(mu_);
  if (stopRun_) {
    stopRun_->request_stop();
    stopRun_.reset();
  }
  online_ = false;
}

// ---- Life cycle ----------------------------------------------------------------------------

int Service::Execute(const ReportFn& report) {
  report(ServiceState::StartPending, false);
  if (sys_.secureDataDir) {
    if (auto dir = sys_.secureDataDir(); !dir) {
      log_->error("carpeta de datos no segura", {{"err", dir.error()}});
      return 1;
    }
  }
  auto cfg = agent::LoadConfigRetry(sys_.configPath, 10, std::chrono::seconds(2), sys_.configSleep);
  if (!cfg) {
    log_->error("sin configuración: vuelve a instalar Tolvo Nirvel", {{"err", cfg.error()}});
    return 1;
  }
  {
    std::lock_guard lock(cfgMu_);
    cfg_ = *cfg;
  }
  Helpers::Options ho;
  ho.Exe = sys_.exePath;
  ho.log = [this](const std::string& s) { logf(s); };
  ho.Record = true;
  ho.Relaunch = true;
  ho.connLog = sys_.connLog;
  ho.launcher = sys_.launcher;
  ho.sessions = sys_.sessionView;
  ho.plainDrop = sys_.plainDrop;
  ho.timings = sys_.timings;
  helpers_ = std::make_shared<Helpers>(std::move(ho));

  // Housekeeping: each step on its own.
  if (sys_.ensureSASPolicy) sys_.ensureSASPolicy();
  if (sys_.setRunKey) sys_.setRunKey();
  if (!sys_.exePath.empty()) {
    // Left behind when the program file was replaced while the old program still ran.
    std::error_code ec;
    std::filesystem::remove(sys_.exePath + ".old", ec);
  }
  if (sys_.cleanUpdates) sys_.cleanUpdates();
  if (sys_.clearSafeBoot) {
    // The computer must not start in safe mode again; the marker keeps this trying every start.
    if (auto st = sys_.clearSafeBoot(); !st) {
      log_->error("no se ha podido quitar el arranque en modo seguro", {{"err", st.error()}});
    }
  }

  auto serve = sys_.serve ? sys_.serve : ipc::Serve;
  auto message = [this](const std::string& s) { logf(s); };
  auto servePipe = [&](const ipc::PipeName& pipe, ipc::Handler handler) {
    bool started = pipes_.spawn([this, serve, message, &pipe, handler](std::stop_token st) {
      // A server that fails with an exception is started again: the service keeps its pipe.
      while (!st.stop_requested()) {
        try {
          serve(pipe, handler, st, message);
          return;
        } catch (const std::exception& e) {
          log_->error("tubería caída: se vuelve a abrir",
                      {{"tuberia", std::string(pipe.name)}, {"err", std::string(e.what())}});
        } catch (...) {
          log_->error("tubería caída: se vuelve a abrir", {{"tuberia", std::string(pipe.name)}});
        }
        base::sleepFor(st, std::chrono::seconds(1));
      }
    });
    if (!started) {
      log_->error("tubería no atendida: el sistema no deja abrir otra tarea",
                  {{"tuberia", std::string(pipe.name)}});
    }
  };
  servePipe(ipc::kSystemPipe, [this](const std::string& c, const std::vector<std::string>& p,
                                     int s, const std::string& id) {
    return systemCommand(c, p, s, id);
  });
  servePipe(ipc::kControlPipe, [this](const std::string& c, const std::vector<std::string>& p,
                                      int s, const std::string& id) {
    return controlCommand(c, p, s, id);
  });

  startAgent();

  if (sys_.launchTray && sys_.sessions) {
    for (const auto& s : sys_.sessions()) {
      if (s.State != "active") continue;
      if (auto st = sys_.launchTray(s.ID, sys_.exePath, {"--bandeja"}); !st) {
        log_->info("icono de la bandeja no lanzado", {{"usuario", s.User}, {"motivo", st.error()}});
      }
    }
  }

  report(ServiceState::Running, true);
  {
    auto c = config();
    log_->info("Tolvo Nirvel en marcha",
               {{"version", version_}, {"equipo", c.Name}, {"servidor", c.Server}});
  }

  while (true) {
    auto c = controls_.pop();
    if (!c) break;
    if (*c == Control::Interrogate) {
      report(ServiceState::Running, true);
      continue;
    }
    if (*c == Control::Stop || *c == Control::Shutdown) break;
    if (*c == Control::Revoked) {
      log_->info("equipo dado de baja: el servicio se detiene y se elimina");
      break;
    }
  }
  report(ServiceState::StopPending, false);
  shutdown();
  return 0;
}

void Service::shutdown() {
  // During a console-ordered reboot the helpers were told "reiniciar" and keep the technician's
  // session open; otherwise the technicians see the session end.
  helpers_->beginStop(rebooting_ ? std::string() : std::string("desconectar"));
  stopAgent();
  // The pipes still serve meanwhile: an ending helper reports its end on the system pipe.
  helpers_->finishStop();
  pipes_.joinAll();
}

// ---- Hooks ---------------------------------------------------------------------------------

base::Status Service::hookConnect(const std::string& session, const std::string& token,
                                  const std::string& tech, int winSession) {
  return helpers_->Launch(session, tech, winSession, helperArgs(session, token, tech));
}

base::Status Service::hookSaveConfig(const agent::Config& cfg) {
  // The copy follows the file, never the other way round: a channel restarted later (after
  // "reanudar") dials what is on the disk, not a server whose save failed.
  std::lock_guard save(saveMu_);
  if (auto st = cfg.Save(sys_.configPath); !st) return st;
  std::lock_guard lock(cfgMu_);
  cfg_ = cfg;
  return base::ok();
}

void Service::hookRevoked() {
  base::Status st = sys_.uninstall
                        ? sys_.uninstall()
                        : base::fail("la desinstalación desde el servicio no está en esta versión");
  if (!st) log_->error("desinstalación", {{"err", st.error()}});
  revoked_.set();
  control(Control::Revoked);
}

void Service::hookOnline(bool online) {
  {
    std::lock_guard lock(mu_);
    online_ = online;
  }
  if (online && sys_.markRunning) sys_.markRunning(version_);
}

base::Status Service::hookApplyUpdate(const std::string& file, const std::string& version) {
  if (int n = helpers_->Count(); n > 0) {
    return base::fail(fmt::format("hay {} técnico(s) conectado(s): se actualizará más tarde", n));
  }
  if (!sys_.applyUpdate) return base::fail("la actualización automática no está en esta versión");
  return sys_.applyUpdate(file, version);
}

base::Status Service::hookReboot(bool safe) {
  if (!sys_.reboot) return base::fail("el reinicio desde la consola no está en esta versión");
  if (auto st = sys_.reboot(safe); !st) return st;
  rebooting_ = true;
  helpers_->Freeze();
  log_->info("reinicio pedido desde la consola", {{"modoSeguro", safe}});
  helpers_->Send("reiniciar", {}, -1);
  std::this_thread::sleep_for(sys_.rebootPause);
  return base::ok();
}

std::vector<agent::UserSession> Service::hookSessions() {
  return sys_.sessions ? sys_.sessions() : std::vector<agent::UserSession>{};
}

std::string Service::hookUser() {
  return sys_.consoleUser ? sys_.consoleUser() : std::string{};
}

// ---- Pipes ---------------------------------------------------------------------------------

ipc::Response Service::controlCommand(const std::string& cmd, const std::vector<std::string>& paths,
                                      int session, const std::string&) {
  if (cmd == "estado") {
    ipc::Response r = ipc::reply(true);
    {
      std::lock_guard lock(mu_);
      r.Online = online_;
      r.Paused = paused_;
    }
    r.Name = config().Name;
    r.Techs = helpers_->Techs(session);
    return r;
  }
  if (cmd == "pausar") {
    {
      std::lock_guard lock(mu_);
      paused_ = true;
    }
    helpers_->Send("desconectar", {}, -1);
    stopAgent();
    log_->info(
        "Tolvo Nirvel cerrado por el usuario del equipo (hasta reiniciar o volver a activarlo)",
        {{"usuario", hookUser()}});
    ipc::Response r = ipc::reply(true);
    r.Paused = true;
    return r;
  }
  if (cmd == "reanudar") {
    {
      std::lock_guard lock(mu_);
      paused_ = false;
    }
    startAgent();
    log_->info("Tolvo Nirvel activado de nuevo por el usuario del equipo",
               {{"usuario", hookUser()}});
    return ipc::reply(true);
  }
  if (cmd == "desconectar") {
    int n = helpers_->Send("desconectar", {}, session);
    log_->info("el usuario del equipo desconecta a los técnicos", {{"sesiones", n}});
    return ipc::reply(true);
  }
  if (cmd == "enviar") {
    if (helpers_->Send("enviar", paths, session) > 0) return ipc::reply(true);
    return ipc::reply(false, kNoTechnician);
  }
  if (cmd == "conexiones") {
    std::string name = config().Name;
    std::string domain = sys_.domain ? sys_.domain() : std::string{};
    std::string label = domain.empty() ? name : domain + "\\" + name;
    std::vector<ConnectionRecord> records;
    if (sys_.connLog) records = sys_.connLog->RecentConnections(100);
    ipc::Response r =
        ipc::reply(true, ConnectionReport(label, records, std::chrono::system_clock::now()));
    r.Name = label;
    return r;
  }
  return ipc::reply(false, "orden desconocida");
}

ipc::Response Service::systemCommand(const std::string& cmd, const std::vector<std::string>&,
                                     int session, const std::string& id) {
  auto outcome = [&](base::Status st) {
    if (st) {
      logf(fmt::format("{}: hecho", cmd));
      return ipc::reply(true);
    }
    logf(fmt::format("{}: {}", cmd, st.error().text()));
    return ipc::reply(false, st.error().text());
  };
  auto absent = [](std::string_view what) {
    return base::Status(base::fail(fmt::format("{} no está disponible en este sistema", what)));
  };
  if (cmd == "sas") {
    return outcome(sys_.sendSAS ? sys_.sendSAS() : absent("la secuencia Ctrl+Alt+Supr"));
  }
  if (cmd == "bloquear") {
    return outcome(sys_.lockSession ? sys_.lockSession(session) : absent("el bloqueo"));
  }
  if (cmd == "fondo-azul" || cmd == "fondo-normal") {
    if (session < 0) return ipc::reply(false, "sesión de Windows desconocida");
    bool on = cmd == "fondo-azul";
    return outcome(sys_.plainSet ? sys_.plainSet(uint32_t(session), id, on)
                                 : absent("el fondo de escritorio liso"));
  }
  if (cmd == "sesion-terminada") {
    helpers_->Ended(id);
    return ipc::reply(true);
  }
  return ipc::reply(false, "orden desconocida");
}

}  // namespace tolvo::nirvel
