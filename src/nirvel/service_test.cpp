#include "nirvel/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "nirvel/fake_launcher.h"

namespace tolvo::nirvel {
namespace {

using namespace std::chrono_literals;
using testing::FakeLauncher;
using testing::FakeProcess;
using testing::FakeSessions;
using testing::userSession;

struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  base::LoggerPtr logger() {
    return base::textLogger([this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  std::vector<std::string> matching(const std::string& text) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
};

// Counts the agent channel's runs; each run lasts until it is stopped.
struct FakeAgent {
  std::atomic<int> started{0};
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::mutex mu;
  std::vector<std::string> servers;  // the configured server each run started with
  AgentRunner runner() {
    return [this](std::stop_token st, Service& s) {
      {
        std::lock_guard lock(mu);
        servers.push_back(s.config().Server);
      }
      ++started;
      int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      base::Signal never;
      never.wait(st);
      --running;
    };
  }
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("service-test-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir_);
    writeConfig(R"({"server":"consola.example","ports":[443],"deviceId":"d1","secret":"s",)"
                R"("name":"PC-RECEPCION"})");
    sessions_.sessions = {userSession(1, "EQUIPO\\ana", true), userSession(2, "EQUIPO\\luis"),
                          userSession(3, "EQUIPO\\eva")};
  }
  void TearDown() override {
    if (running_.valid()) {
      service_->control(Control::Stop);
      running_.wait();
    }
    service_.reset();
    std::filesystem::remove_all(dir_);
  }

  void writeConfig(const std::string& text) { std::ofstream(dir_ / "config.json") << text; }

  ServiceSystem system() {
    ServiceSystem s;
    s.secureDataDir = [this]() -> base::Result<std::string> { return dir_.string(); };
    s.configPath = (dir_ / "config.json").string();
    s.configSleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(sleepMu_);
      sleeps_.push_back(d);
    };
    s.exePath = "tolvo-nirvel";
    s.sessions = [this] { return sessions_.view().sessions(); };
    s.consoleUser = [] { return std::string("EQUIPO\\ana"); };
    s.domain = [] { return std::string("EQUIPO"); };
    s.launcher = launcher_;
    s.sessionView = sessions_.view();
    s.connLog = std::make_shared<ConnectionLog>(dir_ / "conexiones.log");
    s.rebootPause = 0ms;
    // Fake helpers end only when a test says so; the others are ended after this.
    s.timings.stopGrace = 300ms;
    s.reboot = [this](bool safe) -> base::Status {
      rebootAsked_ = safe ? 2 : 1;
      return base::ok();
    };
    s.sendSAS = [] { return base::Status(base::fail("no está disponible en este sistema")); };
    s.plainSet = [this](uint32_t session, const std::string& id, bool on) -> base::Status {
      plainCalls_.push_back(fmt::format("{}:{}:{}", session, id, on));
      return base::ok();
    };
    s.serve = [this](const ipc::PipeName& pipe, const ipc::Handler&, std::stop_token st,
                     const ipc::MessageFn&) {
      ++serving_;
      base::Signal never;
      never.wait(st);
      --serving_;
      (void)pipe;
    };
    return s;
  }

  Service& make(ServiceSystem s) {
    service_ = std::make_unique<Service>("0.10.55", log_.logger(), std::move(s), agent_.runner());
    return *service_;
  }

  // Runs Execute on its own thread and waits until it reported running.
  void start() {
    auto& svc = *service_;
    std::promise<void> up;
    auto upFuture = up.get_future();
    running_ = std::async(std::launch::async, [this, &svc, p = std::move(up)]() mutable {
      bool told = false;
      int code = svc.Execute([&](ServiceState st, bool accepts) {
        std::lock_guard lock(reportMu_);
        reports_.emplace_back(st, accepts);
        if (st == ServiceState::Running && !told) {
          told = true;
          p.set_value();
        }
      });
      if (!told) p.set_value();
      return code;
    });
    ASSERT_EQ(upFuture.wait_for(5s), std::future_status::ready);
    // The start-up ends with its log record, just after the running report.
    for (int i = 0; i < 200 && log_.matching("Tolvo Nirvel en marcha").empty(); ++i) {
      std::this_thread::sleep_for(5ms);
    }
  }

  int stop() {
    service_->control(Control::Stop);
    EXPECT_EQ(running_.wait_for(5s), std::future_status::ready);
    return running_.get();
  }

  ipc::Response control(const std::string& cmd, int session,
                        const std::vector<std::string>& paths = {}) {
    return service_->controlCommand(cmd, paths, session, "");
  }

  std::filesystem::path dir_;
  LogLines log_;
  FakeAgent agent_;
  FakeSessions sessions_;
  std::shared_ptr<FakeLauncher> launcher_ = std::make_shared<FakeLauncher>();
  std::mutex sleepMu_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::atomic<int> serving_{0};
  std::atomic<int> rebootAsked_{0};
  std::vector<std::string> plainCalls_;
  std::mutex reportMu_;
  std::vector<std::pair<ServiceState, bool>> reports_;
  std::unique_ptr<Service> service_;
  std::future<int> running_;
};

TEST_F(ServiceTest, MissingConfigurationStopsAtOnceWithOneLine) {
  std::filesystem::remove(dir_ / "config.json");
  auto& svc = make(system());
  EXPECT_EQ(svc.Execute([](ServiceState, bool) {}), 1);
  auto lines = log_.matching("sin configuración: vuelve a instalar Tolvo Nirvel");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=ERROR"), std::string::npos);
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(agent_.started, 0);
}

TEST_F(ServiceTest, IncompleteConfigurationIsTriedTenTimesTwoSecondsApart) {
  writeConfig(R"({"server":"consola.example","ports":[443]})");
  auto& svc = make(system());
  EXPECT_EQ(svc.Execute([](ServiceState, bool) {}), 1);
  EXPECT_EQ(sleeps_.size(), 10u);
  for (auto d : sleeps_) EXPECT_EQ(d, 2000ms);
  EXPECT_EQ(log_.matching("sin configuración").size(), 1u);
}

TEST_F(ServiceTest, UntrustedDataFolderStopsWithExitOne) {
  auto s = system();
  s.secureDataDir = []() -> base::Result<std::string> { return base::fail("dueño extraño"); };
  auto& svc = make(std::move(s));
  EXPECT_EQ(svc.Execute([](ServiceState, bool) {}), 1);
  auto lines = log_.matching("carpeta de datos no segura");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("dueño extraño"), std::string::npos);
}

TEST_F(ServiceTest, StopWithTwoHelpersDisconnectsBothThenStopsChannelAndPipes) {
  make(system());
  start();
  EXPECT_EQ(log_.matching("Tolvo Nirvel en marcha").size(), 1u);
  EXPECT_NE(log_.matching("Tolvo Nirvel en marcha")[0].find("equipo=PC-RECEPCION"),
            std::string::npos);
  ASSERT_TRUE(service_->hookConnect("s1", "t1", "Ana", -1));
  ASSERT_TRUE(service_->hookConnect("s2", "t2", "Luis", 3));
  FakeProcess* a = launcher_->waitStarted(0);
  FakeProcess* b = launcher_->waitStarted(1);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->launch().args, helperArgs("s1", "t1", "Ana"));
  EXPECT_EQ(b->launch().session, 3u);
  // Their threads may still be getting going.
  for (int i = 0; i < 300 && (agent_.running < 1 || serving_ < 2); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(agent_.running, 1);
  EXPECT_EQ(serving_, 2);
  a->exitOn("desconectar");
  b->exitOn("desconectar");
  // A third one takes the order but stays open: it is ended after the grace.
  ASSERT_TRUE(service_->hookConnect("s3", "t3", "Eva", 2));
  FakeProcess* c = launcher_->waitStarted(2);
  ASSERT_NE(c, nullptr);

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(stop(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_FALSE(a->killed());
  EXPECT_FALSE(b->killed());
  EXPECT_TRUE(c->killed());
  EXPECT_EQ(c->written(), std::vector<std::string>{"{\"cmd\":\"desconectar\"}\n"});
  EXPECT_EQ(log_.matching("sesión s3: el ayudante sigue abierto al detener el servicio").size(),
            1u);
  // All three ends are in the connection log before the service is gone.
  for (const auto& r : service_->system().connLog->RecentConnections(10)) {
    EXPECT_TRUE(r.End.has_value()) << r.Tech;
  }
  EXPECT_EQ(a->written(), std::vector<std::string>{"{\"cmd\":\"desconectar\"}\n"});
  EXPECT_EQ(b->written(), std::vector<std::string>{"{\"cmd\":\"desconectar\"}\n"});
  EXPECT_EQ(agent_.running, 0);
  EXPECT_EQ(serving_, 0);
  EXPECT_TRUE(service_->helpers()->frozen());
  std::lock_guard lock(reportMu_);
  ASSERT_EQ(reports_.size(), 3u);
  EXPECT_EQ(reports_[0], std::make_pair(ServiceState::StartPending, false));
  EXPECT_EQ(reports_[1], std::make_pair(ServiceState::Running, true));
  EXPECT_EQ(reports_[2], std::make_pair(ServiceState::StopPending, false));
}

TEST_F(ServiceTest, ConsoleRebootTellsHelpersToRestartAndNothingMoreAtShutdown) {
  make(system());
  start();
  ASSERT_TRUE(service_->hookConnect("s1", "t1", "Ana", -1));
  FakeProcess* a = launcher_->waitStarted(0);
  ASSERT_TRUE(service_->hookReboot(true));
  EXPECT_EQ(rebootAsked_, 2);
  EXPECT_TRUE(service_->rebooting());
  EXPECT_TRUE(service_->helpers()->frozen());
  EXPECT_EQ(log_.matching("reinicio pedido desde la consola").size(), 1u);
  EXPECT_NE(log_.matching("reinicio pedido")[0].find("modoSeguro=true"), std::string::npos);
  ASSERT_TRUE(a->waitWritten("reiniciar", 1s));
  a->exit(0);  // it ends quietly, as told
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(a->written(), std::vector<std::string>{"{\"cmd\":\"reiniciar\"}\n"});
}

TEST_F(ServiceTest, AHelperThatNeverReadsHoldsUpNothing) {
  auto s = system();
  s.timings.stopGrace = 5000ms;  // the real one: the stop must not need it
  make(std::move(s));
  start();
  ASSERT_TRUE(service_->hookConnect("s1", "t1", "Ana", 2));
  FakeProcess* deaf = launcher_->waitStarted(0);
  ASSERT_NE(deaf, nullptr);
  deaf->setDeaf(true);

  auto t0 = std::chrono::steady_clock::now();
  size_t reached = 0;
  for (int i = 0; i < 300; ++i) {
    reached += control("enviar", 2, {"/home/luis/f" + std::to_string(i)}).OK;
  }
  // Queued while its queue had room (one more when its writer already took the first).
  EXPECT_GE(reached, kHelperOutbox);
  EXPECT_LE(reached, kHelperOutbox + 1);
  EXPECT_EQ(control("estado", 2).Techs, std::vector<std::string>{"Ana"});
  ASSERT_TRUE(service_->hookConnect("s2", "t2", "Luis", 3));
  FakeProcess* next = launcher_->waitStarted(1);
  ASSERT_NE(next, nullptr);
  next->exitOn("desconectar");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(log_.matching("sesión s1: el ayudante no recoge las órdenes").size(), 1u);

  auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 2s);
  EXPECT_TRUE(deaf->killed());  // it could not be told, so it was ended at once
  EXPECT_FALSE(next->killed());
  EXPECT_TRUE(next->waitWritten("desconectar", 0ms));
}

TEST_F(ServiceTest, APipeServerThatThrowsIsStartedAgain) {
  auto s = system();
  auto calls = std::make_shared<std::atomic<int>>(0);
  s.serve = [inner = s.serve, calls](const ipc::PipeName& pipe, const ipc::Handler& h,
                                     std::stop_token st, const ipc::MessageFn& m) {
    if (pipe.name == ipc::kControlPipe.name && (*calls)++ == 0) {
      throw std::runtime_error("fallo de prueba");
    }
    inner(pipe, h, st, m);
  };
  make(std::move(s));
  start();
  for (int i = 0; i < 300 && serving_ < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(serving_, 2);
  auto lines = log_.matching("tubería caída: se vuelve a abrir");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("fallo de prueba"), std::string::npos);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(serving_, 0);
}

TEST_F(ServiceTest, FailedRebootChangesNothing) {
  auto s = system();
  s.reboot = [](bool) { return base::Status(base::fail("shutdown.exe: código de salida 1")); };
  make(std::move(s));
  start();
  ASSERT_TRUE(service_->hookConnect("s1", "t1", "Ana", -1));
  auto st = service_->hookReboot(false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "shutdown.exe: código de salida 1");
  EXPECT_FALSE(service_->rebooting());
  EXPECT_FALSE(service_->helpers()->frozen());
}

TEST_F(ServiceTest, PauseAndResumeRunOneChannelAtATime) {
  make(system());
  start();
  for (int i = 0; i < 100 && agent_.started == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(agent_.started, 1);
  // "reanudar" while running starts no second channel.
  EXPECT_TRUE(control("reanudar", 1).OK);
  service_->startAgent();
  EXPECT_EQ(agent_.started, 1);

  ASSERT_TRUE(service_->hookConnect("s1", "t1", "Ana", 2));
  service_->hookOnline(true);
  auto paused = control("pausar", 1);
  EXPECT_TRUE(paused.OK);
  EXPECT_TRUE(paused.Paused);
  EXPECT_TRUE(launcher_->waitStarted(0)->waitWritten("desconectar", 1s));
  for (int i = 0; i < 100 && agent_.running > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(agent_.running, 0);
  auto st = control("estado", 2);
  EXPECT_TRUE(st.Paused);
  EXPECT_FALSE(st.Online);
  EXPECT_EQ(log_.matching("Tolvo Nirvel cerrado por el usuario del equipo (hasta reiniciar o "
                          "volver a activarlo)")
                .size(),
            1u);
  EXPECT_NE(log_.matching("cerrado por el usuario")[0].find(R"(usuario="EQUIPO\\ana")"),
            std::string::npos);

  EXPECT_TRUE(control("reanudar", 1).OK);
  EXPECT_TRUE(control("reanudar", 1).OK);
  for (int i = 0; i < 100 && agent_.running == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(agent_.started, 2);
  EXPECT_EQ(agent_.most, 1);
  EXPECT_FALSE(control("estado", 2).Paused);
  EXPECT_EQ(log_.matching("Tolvo Nirvel activado de nuevo por el usuario del equipo").size(), 3u);
}

TEST_F(ServiceTest, ControlCommandsAnswerForTheCallersRealSession) {
  make(system());
  start();
  ASSERT_TRUE(service_->hookConnect("s2", "t", "Luis", 2));
  ASSERT_TRUE(service_->hookConnect("s3", "t", "Eva", 3));
  ASSERT_TRUE(launcher_->waitStarted(1));
  service_->hookOnline(true);
  ipc::Handler handler = [this](const std::string& c, const std::vector<std::string>& p, int s,
                                const std::string& id) {
    return service_->controlCommand(c, p, s, id);
  };

  // The request claims session 5; the system says the client is in session 2.
  auto line = ipc::answerLine(handler, R"({"cmd":"estado","session":3})", 2);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"ok":true,"online":true,"techs":["Luis"],"name":"PC-RECEPCION"})");
  // Session 4 has no technician: no techs member at all.
  line = ipc::answerLine(handler, R"({"cmd":"estado"})", 4);
  EXPECT_EQ(*line, R"({"ok":true,"online":true,"name":"PC-RECEPCION"})");

  auto sent = control("enviar", 3, {"/home/eva/a.txt"});
  EXPECT_TRUE(sent.OK);
  EXPECT_TRUE(launcher_->waitStarted(1)->waitWritten("/home/eva/a.txt", 1s));
  auto none = control("enviar", 1, {"/tmp/x"});
  EXPECT_FALSE(none.OK);
  EXPECT_EQ(none.Msg, "Ahora mismo no hay ningún técnico de Quesna conectado a este equipo.");

  EXPECT_TRUE(control("desconectar", 2).OK);
  EXPECT_TRUE(launcher_->waitStarted(0)->waitWritten("desconectar", 1s));
  EXPECT_TRUE(launcher_->waitStarted(1)->written().size() == 1);  // only "enviar"
  EXPECT_NE(log_.matching("el usuario del equipo desconecta a los técnicos")[0].find("sesiones=1"),
            std::string::npos);

  auto report = control("conexiones", 2);
  EXPECT_TRUE(report.OK);
  EXPECT_EQ(report.Name, "EQUIPO\\PC-RECEPCION");
  EXPECT_NE(report.Msg.find("Luis"), std::string::npos);

  auto unknown = control("borrar-todo", 2);
  EXPECT_FALSE(unknown.OK);
  EXPECT_EQ(unknown.Msg, "orden desconocida");
}

TEST_F(ServiceTest, SystemCommands) {
  make(system());
  start();
  ASSERT_TRUE(service_->hookConnect("s1", "t", "Ana", -1));
  ASSERT_TRUE(launcher_->waitStarted(0));
  auto cmd = [&](const std::string& c, int session, const std::string& id = "") {
    return service_->systemCommand(c, {}, session, id);
  };
  EXPECT_EQ(service_->helpers()->Count(), 1);
  EXPECT_TRUE(cmd("sesion-terminada", 1, "s1").OK);
  EXPECT_EQ(service_->helpers()->Count(), 0);
  EXPECT_TRUE(control("estado", 1).Techs.empty());

  auto sas = cmd("sas", 1);
  EXPECT_FALSE(sas.OK);
  EXPECT_EQ(sas.Msg, "no está disponible en este sistema");
  EXPECT_EQ(log_.matching("sas: no está disponible en este sistema").size(), 1u);

  EXPECT_TRUE(cmd("fondo-azul", 2, "4242").OK);
  EXPECT_TRUE(cmd("fondo-normal", 2, "4242").OK);
  EXPECT_EQ(plainCalls_, (std::vector<std::string>{"2:4242:true", "2:4242:false"}));
  EXPECT_EQ(log_.matching("fondo-azul: hecho").size(), 1u);
  auto unknownSession = cmd("fondo-azul", -1, "1");
  EXPECT_EQ(unknownSession.Msg, "sesión de Windows desconocida");
  EXPECT_EQ(cmd("reiniciar-todo", 1).Msg, "orden desconocida");
}

TEST_F(ServiceTest, UpdatesWaitWhileTechniciansAreConnected) {
  make(system());
  start();
  ASSERT_TRUE(service_->hookConnect("s1", "t", "Ana", -1));
  ASSERT_TRUE(service_->hookConnect("s2", "t", "Luis", 2));
  auto st = service_->hookApplyUpdate("/tmp/x", "0.10.56");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "hay 2 técnico(s) conectado(s): se actualizará más tarde");
}

// Each housekeeping step runs whatever the others did; a failed safe-mode undo is logged.
TEST_F(ServiceTest, StartUpHousekeeping) {
  std::ofstream(dir_ / "tolvo-nirvel.exe.old") << "x";
  auto s = system();
  s.exePath = (dir_ / "tolvo-nirvel.exe").string();
  int cleaned = 0;
  s.cleanUpdates = [&] { ++cleaned; };
  s.clearSafeBoot = [] { return base::Status(base::fail("bcdedit.exe: código de salida 1")); };
  make(std::move(s));
  start();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tolvo-nirvel.exe.old"));
  EXPECT_EQ(cleaned, 1);
  auto lines = log_.matching("no se ha podido quitar el arranque en modo seguro");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=ERROR"), std::string::npos);
  EXPECT_NE(lines[0].find(R"(err="bcdedit.exe: código de salida 1")"), std::string::npos);
  EXPECT_EQ(log_.matching("Tolvo Nirvel en marcha").size(), 1u);
}

TEST_F(ServiceTest, RevocationEndsTheService) {
  make(system());
  start();
  service_->hookRevoked();
  ASSERT_EQ(running_.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(running_.get(), 0);
  EXPECT_EQ(log_.matching("equipo dado de baja: el servicio se detiene y se elimina").size(), 1u);
  // This build cannot uninstall itself from the service yet, and says so.
  EXPECT_EQ(log_.matching("msg=desinstalación").size(), 1u);
}

// The tray's logon entry is written at every start; a revoked device removes its installation.
TEST_F(ServiceTest, StartWritesTheRunEntryAndRevocationUninstalls) {
  std::atomic<int> runKeys{0}, removals{0};
  ServiceSystem s = system();
  s.setRunKey = [&] { ++runKeys; };
  s.uninstall = [&] {
    ++removals;
    return base::ok();
  };
  make(std::move(s));
  start();
  EXPECT_EQ(runKeys, 1);
  service_->hookRevoked();
  ASSERT_EQ(running_.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(running_.get(), 0);
  EXPECT_EQ(removals, 1);
  EXPECT_TRUE(log_.matching("msg=desinstalación").empty());
}

TEST_F(ServiceTest, SavedConfigurationIsWhatTheStatusShows) {
  make(system());
  start();
  auto cfg = service_->config();
  cfg.Name = "PC-NUEVO";
  ASSERT_TRUE(service_->hookSaveConfig(cfg));
  EXPECT_EQ(control("estado", 1).Name, "PC-NUEVO");
  auto back = agent::LoadConfig((dir_ / "config.json").string());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Name, "PC-NUEVO");
}

TEST_F(ServiceTest, FailedSaveOfANewServerLeavesTheServiceOnTheOldOne) {
  make(system());
  start();
  for (int i = 0; i < 200 && agent_.running == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(agent_.running, 1);
  // The file cannot be replaced: its name is now a folder with something in it.
  std::filesystem::remove(dir_ / "config.json");
  std::filesystem::create_directories(dir_ / "config.json");
  std::ofstream(dir_ / "config.json" / "dentro") << "x";
  auto next = service_->config();
  next.Server = "nueva.example";
  EXPECT_FALSE(service_->hookSaveConfig(next));
  EXPECT_EQ(service_->config().Server, "consola.example");
  // Paused and resumed, the channel starts again with the server that is saved.
  EXPECT_TRUE(control("pausar", 1).OK);
  EXPECT_TRUE(control("reanudar", 1).OK);
  for (int i = 0; i < 200 && agent_.started < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(agent_.started, 2);
  std::lock_guard lock(agent_.mu);
  EXPECT_EQ(agent_.servers, (std::vector<std::string>{"consola.example", "consola.example"}));
}

TEST_F(ServiceTest, TraysStartInActiveSessionsAndFailuresAreLogged) {
  sessions_.sessions[1].State = "disconnected";
  auto s = system();
  std::vector<uint32_t> trays;
  s.launchTray = [&](uint32_t id, const std::string& exe,
                     const std::vector<std::string>& args) -> base::Status {
    EXPECT_EQ(exe, "tolvo-nirvel");
    EXPECT_EQ(args, std::vector<std::string>{"--bandeja"});
    trays.push_back(id);
    if (id == 3) return base::fail("CreateProcessAsUser: acceso denegado");
    return base::ok();
  };
  make(std::move(s));
  start();
  EXPECT_EQ(trays, (std::vector<uint32_t>{1, 3}));
  auto lines = log_.matching("icono de la bandeja no lanzado");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"(usuario="EQUIPO\\eva")"), std::string::npos);
}

}  // namespace
}  // namespace tolvo::nirvel
