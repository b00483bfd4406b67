#include <unistd.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/scoped_env_test_util.h"
#include "ipc/pipe.h"
#include "ipc/request.h"
#include "platform/xvfb_env_test.h"

#include "nirvel/hidden.h"
#include "nirvel/trayapp.h"

extern char** environ;

namespace tolvo::main {
namespace {

const std::string kExe = TOLVO_NIRVEL_EXE;

// The executable's own answer: "" for exit code 0, else the exit status and its output.
std::string run(const std::vector<std::string>& args) {
  auto st = nirvel::hidden(kExe, args);
  if (st) return "";
  std::string text = st.error().text();
  return text.substr(kExe.size() + 2);
}

// A fresh ProgramData for the data tree of the programs a test starts.
class ScopedData {
 public:
  ScopedData() {
    root_ = std::filesystem::temp_directory_path() /
            fmt::format("exe-datos-{}-{}", ::getpid(), counter_++);
    std::filesystem::create_directories(root_);
    ::setenv("ProgramData", root_.c_str(), 1);
  }
  ~ScopedData() {
    ::unsetenv("ProgramData");
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path nirvel() const { return root_ / "Tolvo" / "Nirvel"; }
  std::string read(const std::string& name) const {
    std::ifstream in(nirvel() / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path root_;
};

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Executable, HelperWithoutTokenLogsOneErrorAndExitsCleanly) {
  ScopedData data;
  EXPECT_EQ(run({"--ayudante", "--sesion=s1", "--tecnico=Ana"}), "");
  std::string log = data.read("ayudante.log");
  EXPECT_EQ(countOf(log, "level=ERROR msg=\"ayudante sin configuración o sin token\""), 1u) << log;
  EXPECT_EQ(countOf(log, "\n"), 1u);
}

// The token comes from the environment the service started the helper with, never from the
// command line; the helper then runs the session engine.
TEST(Executable, HelperTakesItsTokenFromTheEnvironment) {
  ScopedData data;
  std::filesystem::create_directories(data.nirvel());
  std::ofstream(data.nirvel() / "config.json")
      << R"({"server":"127.0.0.1","ports":[9],"deviceId":"d","secret":"s","name":"PC"})";
  platform::testenv::Xvfb x;
  ASSERT_TRUE(x.ok());
  ::setenv("TOLVO_TOKEN", "de-entorno", 1);
  ::setenv("DISPLAY", x.display().c_str(), 1);
  std::string got = run({"--ayudante", "--sesion=s7", "--tecnico=Ana"});
  ::unsetenv("TOLVO_TOKEN");
  ::unsetenv("DISPLAY");
  EXPECT_EQ(got, "");
  std::string log = data.read("ayudante.log");
  EXPECT_EQ(countOf(log, "msg=\"sesión de soporte\" session=s7 tecnico=Ana"), 1u) << log;
  EXPECT_EQ(countOf(log, "sin token"), 0u) << log;
  // Nothing listens on port 9: the engine's first signalling connection fails and says so.
  EXPECT_EQ(countOf(log, "level=ERROR msg=sesión "), 1u) << log;
}

// Started by the service as the session's user, the helper can read neither the configuration
// nor the log folder: it dials the console named in its environment and logs to its standard
// error, which the service opened on the log.
TEST(Executable, HelperTakesTheConsoleAndItsLogFromTheService) {
  ScopedData data;
  platform::testenv::Xvfb x;
  ASSERT_TRUE(x.ok());
  auto err = std::filesystem::temp_directory_path() / fmt::format("ayudante-{}.err", ::getpid());
  ::setenv("TOLVO_TOKEN", "de-entorno", 1);
  ::setenv("TOLVO_CONSOLA", R"({"server":"127.0.0.1","ports":[9],"insecure":true})", 1);
  ::setenv("TOLVO_REGISTRO", "2", 1);
  ::setenv("DISPLAY", x.display().c_str(), 1);
  auto st = nirvel::hidden(
      "/bin/sh", {"-c", fmt::format("exec \"$0\" --ayudante --sesion=s8 --tecnico=Ana 2> {}",
                                    err.string()),
                  kExe});
  for (const char* v : {"TOLVO_TOKEN", "TOLVO_CONSOLA", "TOLVO_REGISTRO", "DISPLAY"}) ::unsetenv(v);
  EXPECT_TRUE(st) << st.error().text();
  std::ifstream in(err);
  std::stringstream text;
  text << in.rdbuf();
  std::string log = text.str();
  std::filesystem::remove(err);
  EXPECT_EQ(countOf(log, "msg=\"sesión de soporte\" session=s8 tecnico=Ana"), 1u) << log;
  EXPECT_EQ(countOf(log, "sin configuración"), 0u) << log;
  // The console of the environment is dialled: nothing listens on port 9 there.
  EXPECT_EQ(countOf(log, "level=ERROR msg=sesión "), 1u) << log;
  EXPECT_EQ(countOf(log, "127.0.0.1"), 1u) << log;
  EXPECT_EQ(countOf(log, "de-entorno"), 0u) << "the token is never logged";
  EXPECT_FALSE(std::filesystem::exists(data.nirvel() / "ayudante.log"));
}

TEST(Executable, ServiceWithoutConfigurationStopsWithOneLine) {
  ScopedData data;
  EXPECT_EQ(run({"--servicio"}), "código de salida 1: ");
  std::string log = data.read("servicio.log");
  EXPECT_EQ(countOf(log, "sin configuración: vuelve a instalar Tolvo Nirvel"), 1u) << log;
}

// The client half of the test below, run as a process of its own: the service reads a
// client's session from the environment the client was started with.
TEST(Executable, ServicePipeClient) {
  if (std::getenv("TOLVO_PRUEBA_CLIENTE") == nullptr) GTEST_SKIP() << "solo como cliente";
  auto status =
      ipc::Call(ipc::kControlPipe, std::chrono::seconds(2), ipc::Request{"estado", {}, 0, {}});
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(status->OK);
  EXPECT_EQ(status->Name, "PC-PRUEBA");
  EXPECT_FALSE(status->Online);
  EXPECT_TRUE(status->Techs.empty());
  auto unknown =
      ipc::Call(ipc::kControlPipe, std::chrono::seconds(2), ipc::Request{"otra", {}, 0, {}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->Msg, "orden desconocida");
  auto sent = ipc::AskService(ipc::kControlPipe, "enviar");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(),
            "Ahora mismo no hay ningún técnico de Quesna conectado a este equipo.");
  auto sys = ipc::Call(ipc::kSystemPipe, std::chrono::seconds(2), ipc::Request{"sas", {}, 0, {}});
  ASSERT_TRUE(sys);
  EXPECT_FALSE(sys->OK);
  EXPECT_NE(sys->Msg.find("no está disponible en este sistema"), std::string::npos);
}

// The whole service in its own process: real pipes, stopped with SIGTERM.
TEST(Executable, ServiceAnswersOnItsPipesAndStopsOnSigterm) {
  if (std::getenv("TOLVO_PRUEBA_CLIENTE") != nullptr) GTEST_SKIP();
  if (::geteuid() != 0) GTEST_SKIP() << "el servicio protege su carpeta como root";
  ScopedData data;
  std::filesystem::create_directories(data.nirvel());
  // The console is a closed port on this machine: the channel keeps retrying locally.
  std::ofstream(data.nirvel() / "config.json")
      << R"({"server":"127.0.0.1","ports":[9],"deviceId":"d","secret":"s","name":"PC-PRUEBA"})";
  std::vector<char*> argv = {const_cast<char*>(kExe.c_str()), const_cast<char*>("--servicio"),
                             nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, kExe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reap{pid};
  std::string pipe = ipc::pipePath(ipc::kControlPipe);
  for (int i = 0; i < 200 && !std::filesystem::exists(pipe); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ::setenv("TOLVO_PRUEBA_CLIENTE", "1", 1);
  ::setenv("DISPLAY", ":57", 1);
  auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto client = nirvel::hidden(self, {"--gtest_filter=Executable.ServicePipeClient"});
  ::unsetenv("TOLVO_PRUEBA_CLIENTE");
  ::unsetenv("DISPLAY");
  EXPECT_TRUE(client) << client.error().text();

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  reap.pid = 0;
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  std::string log = data.read("servicio.log");
  EXPECT_EQ(countOf(log, "msg=\"Tolvo Nirvel en marcha\" version=0.10.55 equipo=PC-PRUEBA"), 1u)
      << log;
  EXPECT_EQ(countOf(log, "sas: "), 1u) << log;
}

// The unattended actions log to the data tree and end with the installer's codes (1603 reaches
// a Linux parent as 1603 mod 256 = 67). Neither needs the console here: without a key nothing is
// enrolled, and nothing installed means nothing to remove.
TEST(Executable, UnattendedActionsWithoutAKeyOrAnInstallation) {
  if (std::filesystem::exists("/etc/systemd/system/tolvo-nirvel.service")) {
    GTEST_SKIP() << "this machine has the program installed";
  }
  ScopedData data;
  std::filesystem::path log = data.nirvel().parent_path() / "instalacion-msi.log";
  EXPECT_EQ(run({"--instalar-silencioso"}), "código de salida 67: ");
  auto text = [&] {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(countOf(text(), "hacen falta permisos de administrador"), 1u) << text();
    return;
  }
  EXPECT_EQ(countOf(text(), "falta la clave de despliegue"), 1u) << text();
  EXPECT_EQ(run({"--desinstalar-silencioso"}), "");
  EXPECT_EQ(countOf(text(), "Tolvo Nirvel no está instalado: nada que hacer"), 1u) << text();
}

TEST(Executable, TrayWithoutADisplaySaysWhy) {
  const char* had = std::getenv("DISPLAY");
  const std::string saved = had ? had : "";
  ::unsetenv("DISPLAY");
  EXPECT_EQ(run({"--bandeja"}),
            "código de salida 1: tolvo-nirvel: el modo --bandeja necesita una pantalla (DISPLAY)");
  if (had) ::setenv("DISPLAY", saved.c_str(), 1);
}

// One tray per user and display: a second start makes the running one leave.
TEST(Executable, ASecondTrayReplacesTheRunningOne) {
  auto& x = platform::testenv::Xvfb::get();
  if (!x.ok()) GTEST_SKIP() << "sin Xvfb";
  ScopedData data;  // no service: the trays keep polling and show it as not answering
  const char* had = std::getenv("DISPLAY");
  const std::string saved = had ? had : "";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  const auto trayRunning = nirvel::systemTrayDeps().trayRunning;
  auto start = [] {
    std::vector<char*> argv = {const_cast<char*>(kExe.c_str()), const_cast<char*>("--bandeja"),
                               nullptr};
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, kExe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  };
  auto exitedWithin = [](pid_t pid, std::chrono::milliseconds limit) -> std::optional<int> {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  };
  const pid_t first = start();
  for (int i = 0; i < 200 && !trayRunning(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(trayRunning());
  const pid_t second = start();
  EXPECT_EQ(exitedWithin(first, std::chrono::seconds(6)), std::optional<int>(0));
  // The newcomer stays and holds the name.
  EXPECT_EQ(exitedWithin(second, std::chrono::milliseconds(700)), std::nullopt);
  EXPECT_TRUE(trayRunning());
  for (pid_t p : {first, second}) ::kill(p, SIGTERM);
  (void)exitedWithin(first, std::chrono::seconds(2));
  EXPECT_TRUE(exitedWithin(second, std::chrono::seconds(5)));
  if (had) {
    ::setenv("DISPLAY", saved.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

TEST(Executable, InstallNeedsRoot) {
  if (::geteuid() == 0) {
    // As root it would be the interactive installation of this very machine, asking on its
    // display or terminal: the setup package's tests run that flow against a folder of their own.
    GTEST_SKIP() << "como root sería la instalación de este equipo";
  } else {
    EXPECT_EQ(run({}),
              "código de salida 1: Para instalar o desinstalar Tolvo Nirvel hacen falta permisos "
              "de administrador.\n\n(ejecútalo como administrador (root))");
    EXPECT_EQ(run({"--actualizar-servicio=2.0"}), "");  // nothing, exit 0
  }
}

// The updater started with an order for another version than its own changes nothing and
// leaves the failure for the service to report.
TEST(Executable, SelfUpdateForAnotherVersionOnlyLeavesTheFailure) {
  if (::geteuid() != 0) GTEST_SKIP() << "el actualizador sólo corre como administrador (root)";
  ScopedData data;
  EXPECT_EQ(run({"--actualizar-servicio=2.0"}), "");
  const std::string failure = data.read("actualizacion-fallida.json");
  EXPECT_EQ(failure,
            R"({"error":"el programa descargado es la versión 0.10.55 y no la 2.0","version":"2.0"})");
  std::string log = data.read("actualizacion.log");
  EXPECT_EQ(countOf(log, "level=ERROR msg=\"actualización fallida\" version=2.0"), 1u) << log;
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(data.nirvel() / "en-marcha.txt", ec));
}

// A process started by a systemd service inherits INVOCATION_ID; only a direct child of the
// system manager is the service.
TEST(Executable, InheritedInvocationIdIsNotTheServiceManager) {
  // Without a display the tray refuses at once, which shows the mode was not the service's.
  std::string got;
  {
    base::testing::ScopedEnv noDisplay("DISPLAY", nullptr);
    base::testing::ScopedEnv invocation("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
    got = run({"--bandeja"});
  }
  EXPECT_EQ(got,
            "código de salida 1: tolvo-nirvel: el modo --bandeja necesita una pantalla (DISPLAY)");
}

}  // namespace
}  // namespace tolvo::main
