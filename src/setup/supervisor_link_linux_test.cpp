#include "setup/supervisor_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;

#include "agent/devconsole_fixture.h"
#include "nirvel/hidden.h"
#include "setup/setup_root_test.h"

namespace tolvo::setup {
namespace {

using agent::testing::DevConsole;
using testing::SetupRoot;

// Another process's service calls reach the supervisor through its socket, errors included.
TEST(SupervisorLink, CallsTravelThroughTheSocket) {
  SetupRoot r;
  auto server = SupervisorServer::Listen((r.root() / "s.sock").string(), *r.supervisor);
  ASSERT_TRUE(server) << server.error().text();
  auto client = supervisorClient((r.root() / "s.sock").string());
  EXPECT_EQ(client->exists().value(), false);
  ASSERT_TRUE(client->create());
  EXPECT_EQ(client->exists().value(), true);
  auto again = client->create();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "el servicio ya existe");
  EXPECT_EQ(client->state().value(), kServiceStopped);
  EXPECT_EQ(answerCommand(*r.supervisor, "borrar todo"), "error orden desconocida");
  auto gone = supervisorClient((r.root() / "nadie.sock").string())->exists();
  EXPECT_FALSE(gone);
}

// The command-line supervisor: its program gets the stop (whatever the supervisor itself
// blocks), and the supervisor ends on its own stop signal.
TEST(SupervisorLink, TheCommandLineTool) {
  SetupRoot r;
  const std::string sock = (r.root() / "s.sock").string();
  const std::string prog = (r.root() / "prog").string();
  std::ofstream(prog) << "#!/bin/sh\nexec sleep 600\n";
  ::chmod(prog.c_str(), 0755);
  std::vector<std::string> args{TOLVO_SUPERVISOR_EXE, "--socket=" + sock, "--programa=" + prog,
                                "--arrancar"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  auto client = supervisorClient(sock);
  EXPECT_TRUE(
      DevConsole::waitUntil([&] { return client->state().value_or(0) == kServiceRunning; }));
  ASSERT_TRUE(client->sendStop());
  EXPECT_TRUE(
      DevConsole::waitUntil([&] { return client->state().value_or(0) == kServiceStopped; }));
  ::kill(pid, SIGTERM);
  int status = 0;
  bool ended = DevConsole::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The device revoked at the console: the real service, run by the supervisor, removes its own
// installation and stops for good. It also wrote the tray's logon entry again at its start.
// A service running from somewhere else than the installed program removes nothing.
TEST(SupervisorLink, ARevokedDeviceRemovesItsOwnInstallationOnly) {
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "installed program" : "another program");
    DevConsole console;
    SetupRoot r;
    const std::string sock = (r.root() / "s.sock").string();
    auto server = SupervisorServer::Listen(sock, *r.supervisor);
    ASSERT_TRUE(server);
    const std::string root = own ? r.root().string() : (r.root() / "otra").string();
    ::setenv(std::string(kSupervisorVariable).c_str(), sock.c_str(), 1);
    ::setenv(std::string(kInstallRootVariable).c_str(), root.c_str(), 1);
    struct Unset {
      ~Unset() {
        ::unsetenv(std::string(kSupervisorVariable).c_str());
        ::unsetenv(std::string(kInstallRootVariable).c_str());
      }
    } unset;
    agent::Config cfg = console.deviceConfig("Almacén");
    auto steps = InstallSteps(r.sys, cfg, "0.10.55");
    // Everything but the start, then the logon entry taken away: the service writes it again.
    ASSERT_TRUE(setupui::runSteps(std::span(steps).first(steps.size() - 1)));
    std::filesystem::remove(r.places.runEntry);
    ASSERT_TRUE(steps.back().Do());
    ASSERT_TRUE(
        DevConsole::waitUntil([&] { return !console.sent(cfg.DeviceID, "agent-auth").empty(); },
                              std::chrono::seconds(20)))
        << SetupRoot::read((r.root() / "servicio.salida").string());
    EXPECT_EQ(SetupRoot::exists(r.places.runEntry), own);

    console.send(cfg.DeviceID, {{"type", "revoked"}});
    EXPECT_TRUE(r.supervisor->waitFor(kServiceStopped, std::chrono::seconds(20)));
    EXPECT_EQ(r.supervisor->exists().value(), !own);
    EXPECT_EQ(SetupRoot::exists(r.places.configPath), !own);
    EXPECT_EQ(SetupRoot::exists(r.places.startMenuLink), !own);
    if (own) {
      for (const auto& gone : {r.places.runEntry, r.places.record, r.places.dataDir}) {
        EXPECT_FALSE(SetupRoot::exists(gone)) << gone;
      }
    } else {
      EXPECT_THAT(SetupRoot::read(r.places.dataDir + "/servicio.log"),
                  ::testing::HasSubstr("no se desinstala"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(r.supervisor->starts(), 1) << "the stopped service came back";
  }
}

// The unattended removal run as the program itself, the way an installer package or a script
// starts it: the device leaves the console, the supervised service and every file go.
TEST(SupervisorLink, TheProgramsUnattendedRemoval) {
  DevConsole console;
  SetupRoot r;
  const std::string sock = (r.root() / "s.sock").string();
  auto server = SupervisorServer::Listen(sock, *r.supervisor);
  ASSERT_TRUE(server);
  agent::Config cfg = console.deviceConfig("Caja 2");
  ASSERT_TRUE(Install(r.sys, cfg, "0.10.55"));

  ::setenv(std::string(kSupervisorVariable).c_str(), sock.c_str(), 1);
  ::setenv(std::string(kInstallRootVariable).c_str(), r.root().c_str(), 1);
  auto st = nirvel::hidden(TOLVO_NIRVEL_EXE, {"--desinstalar-silencioso"});
  ::unsetenv(std::string(kSupervisorVariable).c_str());
  ::unsetenv(std::string(kInstallRootVariable).c_str());
  const std::string log =
      SetupRoot::read((r.root() / "var/lib/Tolvo/instalacion-msi.log").string());
  EXPECT_TRUE(st) << st.error().text() << "\n" << log;
  EXPECT_THAT(log, ::testing::HasSubstr("msg=hecho"));
  EXPECT_FALSE(r.supervisor->exists().value());
  EXPECT_EQ(r.supervisor->state().value(), kServiceStopped);
  for (const auto& gone : {r.places.runEntry, r.places.startMenuLink, r.places.dataDir}) {
    EXPECT_FALSE(SetupRoot::exists(gone)) << gone;
  }
  int status = 0;
  console.call("GET", "/devices/" + cfg.DeviceID, nullptr, &status);
  EXPECT_EQ(status, 404);
}

}  // namespace
}  // namespace tolvo::setup
