// The tray application's orders and the status and send-to commands over the real control socket
// on Linux: a fake service answers on it, and a child process of this test (a user in display :57)
// plays the person choosing the menu entries.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "ipc/pipe.h"
#include "ipc/request.h"
#include "nirvel/hidden.h"
#include "nirvel/test_support.h"
#include "nirvel/trayapp.h"
#include "winshell/winshell.h"

extern char** environ;

namespace tolvo::nirvel {
namespace {

using namespace std::chrono_literals;
namespace box = winshell::box;

constexpr const char* kClientVariable = "TOLVO_PRUEBA_BANDEJA";

// The person in the child: says yes to every question and keeps what was shown.
struct Person {
  std::mutex mu;
  std::vector<std::string> shown;  // guarded by mu
  std::vector<std::filesystem::path> opened;
};

TEST(TrayAppLinux, MenuOrdersStatusAndSendToReachTheServiceSocket) {
  if (std::getenv(kClientVariable) != nullptr) GTEST_SKIP();
  if (::geteuid() != 0) GTEST_SKIP() << "el socket del servicio vive en una carpeta de root";
  testing::ScopedProgramData data;
  std::mutex mu;
  std::vector<std::string> seen;  // "cmd session paths…", guarded by mu
  std::stop_source stop;
  std::jthread server([&] {
    ipc::Serve(
        ipc::kControlPipe,
        [&](const std::string& cmd, const std::vector<std::string>& paths, int session,
            const std::string&) {
          std::string line = cmd + " " + std::to_string(session);
          for (const auto& p : paths) line += " " + p;
          {
            std::lock_guard l(mu);
            seen.push_back(line);
          }
          ipc::Response r = ipc::reply(true);
          if (cmd == "estado") {
            r.Online = true;
            r.Techs = {"Ana Gil"};
            r.Name = "PC-RECEPCION";
          } else if (cmd == "conexiones") {
            r.Msg = "2026-12-31 10:00 Ana Gil\n";
          }
          return r;
        },
        stop.get_token(), [](const std::string&) {});
  });
  const std::string pipe = ipc::pipePath(ipc::kControlPipe);
  for (int i = 0; i < 200 && !std::filesystem::exists(pipe); ++i) std::this_thread::sleep_for(25ms);

  const std::filesystem::path desk = std::filesystem::path(data.root()) / "escritorio";
  std::filesystem::create_directories(desk);
  ::setenv(kClientVariable, desk.c_str(), 1);
  ::setenv("DISPLAY", ":57", 1);
  auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto client = hidden(self, {"--gtest_filter=TrayAppLinux.ClientChoosesTheEntries"});
  ::unsetenv(kClientVariable);
  ::unsetenv("DISPLAY");
  EXPECT_TRUE(client) << client.error().text();
  stop.request_stop();
  server.join();

  std::lock_guard l(mu);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"estado 57", "pausar 57", "desconectar 57", "conexiones 57",
                                      "estado 57", "enviar 57 /tmp/a.txt /tmp/b c.pdf"}));
  // The report went to the child's desktop with its byte-order mark.
  std::vector<std::filesystem::path> reports;
  for (const auto& e : std::filesystem::directory_iterator(desk)) reports.push_back(e.path());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].filename().string().starts_with("Tolvo - últimas conexiones "));
  std::ifstream in(reports[0], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "\xEF\xBB\xBF"
            "2026-12-31 10:00 Ana Gil\n");
}

// The child half: the real facilities of this system, except the person.
TEST(TrayAppLinux, ClientChoosesTheEntries) {
  const char* desk = std::getenv(kClientVariable);
  if (desk == nullptr) GTEST_SKIP() << "solo como proceso hijo de la prueba anterior";
  Person person;
  TrayDeps deps = systemTrayDeps();
  deps.messageBox = [&](std::string_view text, unsigned flags) {
    std::lock_guard l(person.mu);
    person.shown.emplace_back(text);
    return (flags & 0xF) == box::kYesNo ? box::kAnswerYes : box::kAnswerOk;
  };
  deps.desktopDir = [desk] { return std::filesystem::path(desk); };
  deps.openText = [&](const std::filesystem::path& p) {
    std::lock_guard l(person.mu);
    person.opened.push_back(p);
  };
  deps.trayRunning = [] { return true; };
  {
    TrayApp app(deps);
    auto shown = app.poll();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->tooltip, "Tolvo Nirvel – Conectado: Ana Gil");
    EXPECT_EQ(shown->icon, kIconOnline);
    auto run = [&](const std::string& text) {
      for (const tray::Item& it : app.menu()) {
        if (it.Text == text && it.Do) return it.Do();
      }
      ADD_FAILURE() << "sin entrada " << text;
    };
    run("Cerrar Tolvo Nirvel");
    std::this_thread::sleep_for(300ms);  // each order in a task of its own: one at a time here
    run("Desconectar al técnico");
    std::this_thread::sleep_for(300ms);
    run("Registro de últimas conexiones");
  }  // the app waits for its orders
  OpenStatus(deps);
  SendToTech({"/tmp/a.txt", "/tmp/b c.pdf"}, deps);
  std::lock_guard l(person.mu);
  ASSERT_GE(person.shown.size(), 3u);
  EXPECT_TRUE(person.shown[0].starts_with("Mientras Tolvo Nirvel esté cerrado")) << person.shown[0];
  EXPECT_EQ(person.shown[1], "¿Desconectar a Ana Gil de este equipo?");
  EXPECT_EQ(person.shown[2],
            "Tolvo Nirvel · «PC-RECEPCION»\n\nActivo y en línea con Quesna.\nConectado ahora: Ana "
            "Gil.\n\nEstá en los iconos ocultos de la barra de tareas (flecha junto al reloj): "
            "desde ahí puedes desconectar al técnico o cerrarlo.");
  EXPECT_EQ(person.shown.size(), 3u);  // the service took the files: nothing more to say
  EXPECT_EQ(person.opened.size(), 1u);
}

// The tray ends itself when the service is uninstalled: a running program whose file is removed,
// replaced as an upgrade does, or left alone.
TEST(TrayAppLinux, TheServiceCountsAsGoneOnlyWhenItsProgramFileWasRemoved) {
  char tmpl[] = "/tmp/tolvo-programa-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const std::filesystem::path dir = tmpl, exe = dir / "tolvo-nirvel";
  std::filesystem::copy_file("/bin/sleep", exe);
  pid_t pid = 0;
  const char* argv[] = {exe.c_str(), "30", nullptr};
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ),
            0);
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  EXPECT_TRUE(programInstalled(link));
  // An upgrade: a new file renamed into the old one's place.
  std::filesystem::copy_file("/bin/sleep", dir / "nuevo");
  std::filesystem::rename(dir / "nuevo", exe);
  EXPECT_TRUE(programInstalled(link));
  std::filesystem::remove(exe);
  EXPECT_FALSE(programInstalled(link));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // A process that cannot be looked at says nothing about the service.
  EXPECT_TRUE(programInstalled(link));
  EXPECT_TRUE(serviceExists()) << "this test program is where it was";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvo::nirvel
