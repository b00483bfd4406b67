#include "nirvel/helper_process.h"

#include <cstdlib>
#include <thread>

#include "nirvel/helper_env.h"
#include "nirvel/sessions.h"

namespace tolvo::nirvel {

using namespace std::chrono_literals;

HelperDeps systemHelperDeps() {
  HelperDeps d;
  d.loadConfig = [] { return agent::LoadConfig(agent::ConfigPath()); };
  d.userLoggedHere = UserLoggedHere;
  d.userDownloads = UserDownloads;
  d.showInExplorer = ShowInExplorer;
  d.input = standardInput;
  d.askService = [](const std::string& c) { return ipc::AskService(ipc::kSystemPipe, c); };
  d.askServiceAs = [](const std::string& c) { return ipc::AskServiceAs(ipc::kSystemPipe, c); };
  d.call = [](const ipc::Request& r, std::chrono::milliseconds limit) {
    return ipc::Call(ipc::kSystemPipe, limit, r);
  };
  d.mySession = ipc::MySession;
  d.takeEnvToken = []() -> std::optional<std::string> {
    std::string name(kTokenVariable);
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    std::string token = v;
#ifdef _WIN32
    _putenv_s(name.c_str(), "");
#else
    ::unsetenv(name.c_str());  // nothing this process starts inherits it
#endif
    return token;
  };
  return d;
}

int runHelper(HelperFlags flags, base::LoggerPtr log, HelperDeps deps) {
  if (!log) log = base::discardLogger();
  if (flags.token.empty() && deps.takeEnvToken) {
    if (auto t = deps.takeEnvToken()) flags.token = *t;
  }
  auto cfg = deps.loadConfig ? deps.loadConfig() : base::fail("sin configuración");
  if (!cfg || flags.token.empty()) {
    log->error("ayudante sin configuración o sin token",
               {{"err", cfg ? std::string{} : cfg.error().text()}});
    return 0;
  }
  if (cfg->Ports.empty()) {
    // The engine dials the first port of the list: without one there is no session to run.
    log->error("la configuración no tiene ningún puerto de la consola: no se puede abrir la sesión",
               {{"servidor", cfg->Server}});
    return 0;
  }
  log->info("sesión de soporte", {{"session", flags.session}, {"tecnico", flags.tech}});

  if (!deps.newPlatform) {
    log->error("plataforma", {{"err", "esta compilación no tiene la plataforma del ayudante"}});
    return 0;
  }
  auto ask = deps.askService;
  auto sas = [ask]() -> base::Status { return ask ? ask("sas") : base::fail("sin servicio"); };
  auto lock = [ask]() -> base::Status {
    return ask ? ask("bloquear") : base::fail("sin servicio");
  };
  auto plat = deps.newPlatform(log, sas, lock, deps.userDownloads ? deps.userDownloads() : "");
  if (!plat) {
    log->error("plataforma", {{"err", plat.error()}});
    return 0;
  }
  plat->openFolder = [show = deps.showInExplorer](const std::filesystem::path& p) {
    if (show) show(p.string());
  };
  plat->plainDesktop = std::make_shared<PlainCounter>([askAs = deps.askServiceAs, log](bool on) {
    auto st = askAs ? askAs(on ? "fondo-azul" : "fondo-normal") : base::fail("sin servicio");
    if (!st) log->warn("fondo de escritorio", {{"err", st.error()}});
  });

  HelperSettings s;
  s.Host = cfg->Server;
  s.Ports = cfg->Ports;
  s.Insecure = cfg->Insecure;
  s.Silent = true;
  s.Feedback = deps.userLoggedHere && deps.userLoggedHere();
  s.Unattended = true;
  s.Commands = std::make_shared<HelperQueue>(kHelperQueue);
  s.OnEnded = [deps, log, id = flags.session] {
    ipc::Request r{"sesion-terminada", {}, deps.mySession ? deps.mySession() : -1, id};
    base::Status st = base::fail("sin servicio");
    if (deps.call) {
      auto resp = deps.call(r, 5s);
      if (!resp) {
        st = base::fail(resp.error());
      } else if (!resp->OK) {
        st = base::fail(resp->Msg);
      } else {
        st = base::ok();
      }
    }
    if (!st) log->warn("aviso de fin de sesión al servicio", {{"err", st.error()}});
  };

  std::jthread reader;
  if (deps.input) {
    reader = std::jthread([input = deps.input, q = s.Commands, log](std::stop_token st) {
      auto end = ReadCommands(input(st), [&](HelperCommand c) { return q->post(std::move(c), st); });
      // The service closes its end only when it has gone (it keeps it while this process
      // lives): nobody can tell this session to end any more, so it ends now.
      if (end == StreamEnd::Closed && !st.stop_requested()) {
        log->info("el servicio ya no está: la sesión termina");
        (void)q->post(HelperCommand{"desconectar", {}}, st);
      }
    });
  }
  base::Status ran = deps.runSession
                         ? deps.runSession(flags.token, flags.tech, std::move(*plat), log, s)
                         : base::fail("esta compilación no tiene el motor de sesiones");
  if (!ran) log->error("sesión", {{"err", ran.error()}});
  return 0;
}

}  // namespace tolvo::nirvel
