#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/devconsole_fixture.h"
#include "setup/linux_entries.h"
#include "setup/setup_root_test.h"
#include "setup/silent.h"

namespace tolvo::setup {
namespace {

using agent::testing::DevConsole;
using agent::testing::LogCapture;
using ::testing::HasSubstr;
using testing::SetupRoot;

const std::string kKey = "clave-de-despliegue-7F3Q9";

struct Silent {
  explicit Silent(SetupRoot& r) {
    deps.sys = r.sys;
    deps.elevated = [] { return true; };
    deps.wait = [this](std::chrono::seconds s) { waits.push_back(s); };
    deps.hostName = "puesto-7";
    deps.osName = "Linux de prueba";
  }
  void useConsole(const std::string& server, int port) {
    this->port = port;
    deps.enroll = [this, server](const std::string&, const std::vector<int>& ports,
                                 const agent::EnrollRequest& rq) {
      ++attempts;
      agent::LinkOptions o;
      o.insecure = true;
      o.connect = std::chrono::milliseconds(500);
      return agent::Enroll(server, ports, rq, o);
    };
  }
  int run(MsiMode mode, const SilentArgs& args, const std::string& version = "0.10.55") {
    return msiAction(mode, args, deps, log.logger(), version, "127.0.0.1", {port});
  }
  SilentDeps deps;
  LogCapture log;
  std::vector<std::chrono::seconds> waits;
  int attempts = 0;
  int port = 0;
};

// A deployment key the console knows installs, enrols and starts the program; the uninstall
// action then removes it from the machine and the console.
TEST(SilentActions, AGoodKeyInstallsAndTheUninstallRemoves) {
  DevConsole console(agent::testing::withSettings({{"deployKeys", {kKey}}}));
  SetupRoot r;
  Silent s(r);
  s.useConsole("127.0.0.1", console.httpsPort);

  EXPECT_EQ(s.run(MsiMode::Install, {kKey, "/media/tolvo.msi", "{PRODUCTO-1}"}), 0) << s.log.all();
  EXPECT_TRUE(Installed(r.sys).installed);
  EXPECT_EQ(readRecord(r.places.record).productCode, "{PRODUCTO-1}");
  auto cfg = agent::LoadConfig(r.places.configPath);
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(
      DevConsole::waitUntil([&] { return !console.sent(cfg->DeviceID, "agent-auth").empty(); },
                            std::chrono::seconds(20)));
  EXPECT_TRUE(s.log.has("clave=…7F3Q9"));
  EXPECT_FALSE(s.log.has(kKey)) << "the key was logged";
  EXPECT_TRUE(s.log.has("msg=hecho"));

  EXPECT_EQ(s.run(MsiMode::Uninstall, {}), 0) << s.log.all();
  EXPECT_FALSE(Installed(r.sys).installed);
  int status = 0;
  console.call("GET", "/devices/" + cfg->DeviceID, nullptr, &status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(s.run(MsiMode::Uninstall, {}), 0);
  EXPECT_TRUE(s.log.has("Tolvo Nirvel no está instalado: nada que hacer"));
}

// A refused key is not retried and its reason, the console's own text, is in the log.
TEST(SilentActions, ARefusedKeyFailsWithTheConsolesText) {
  DevConsole console(agent::testing::withSettings({{"deployKeys", {kKey}}}));
  SetupRoot r;
  Silent s(r);
  s.useConsole("127.0.0.1", console.httpsPort);
  EXPECT_EQ(s.run(MsiMode::Install, {"otra-clave-00000", "", ""}), 1603);
  EXPECT_EQ(s.attempts, 1);
  EXPECT_TRUE(s.log.has("clave de despliegue no válida")) << s.log.all();
  EXPECT_TRUE(s.log.has("no se ha podido completar"));
  EXPECT_FALSE(Installed(r.sys).installed);
  EXPECT_FALSE(SetupRoot::exists(r.places.exePath));
}

// A console out of reach: twelve attempts, each followed by the 10 s wait, then the failure.
TEST(SilentActions, AnUnreachableConsoleIsRetriedThenFails) {
  SetupRoot r;
  Silent s(r);
  s.useConsole("127.0.0.1", agent::testing::unusedPort());
  EXPECT_EQ(s.run(MsiMode::Install, {kKey, "", ""}), 1603);
  EXPECT_EQ(s.attempts, 12);
  EXPECT_EQ(s.waits, std::vector<std::chrono::seconds>(12, std::chrono::seconds(10)));
  EXPECT_EQ(s.log.count("sin conexión con el servidor, se reintenta en 10 s"), 12);
  EXPECT_TRUE(s.log.has("alta en la consola"));
  EXPECT_FALSE(Installed(r.sys).installed);
}

// What an installed machine does with a package: a newer installed version is left alone,
// an equal or older one is upgraded without a new enrolment; the product code is kept in both.
TEST(SilentActions, AnInstalledMachineIsUpgradedUnlessItRunsANewerVersion) {
  struct Case {
    std::string installed, package;
    bool upgraded;
  } cases[] = {{"0.10.60", "0.10.55", false}, {"v1.2", "1.2.0", true}, {"0.9.0", "0.10.55", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed);
    SetupRoot r;
    auto prog = (r.root() / "dormir").string();
    std::ofstream(prog) << "#!/bin/sh\nexec sleep 600\n";
    std::filesystem::permissions(prog, std::filesystem::perms(0755));
    r.sys.runningExe = prog;
    agent::Config cfg;
    cfg.Server = "127.0.0.1";
    cfg.DeviceID = "d";
    cfg.Secret = "s";
    ASSERT_TRUE(Install(r.sys, cfg, c.installed));
    Silent s(r);
    s.deps.enroll = [&](auto&&...) -> base::Result<agent::Config> {
      ++s.attempts;
      return base::fail("no debía darse de alta");
    };
    EXPECT_EQ(s.run(MsiMode::Install, {"", "", "{P}"}, c.package), 0) << s.log.all();
    EXPECT_EQ(s.attempts, 0);
    EXPECT_EQ(readRecord(r.places.record).version, c.upgraded ? c.package : c.installed);
    EXPECT_EQ(r.supervisor->starts(), c.upgraded ? 2 : 1);
    EXPECT_EQ(readRecord(r.places.record).productCode, "{P}");
  }
}

TEST(SilentActions, WithoutKeyOrRightsNothingHappens) {
  SetupRoot r;
  Silent s(r);
  s.useConsole("127.0.0.1", agent::testing::unusedPort());
  EXPECT_EQ(s.run(MsiMode::Install, {"", (r.root() / "paquete.msi").string(), ""}), 1603);
  EXPECT_TRUE(
      s.log.has("falta la clave de despliegue: pon TOLVOKEY=<clave> en la línea de "
                "comandos o deja tolvo-clave.txt junto al .msi"));
  EXPECT_EQ(s.attempts, 0);

  s.deps.elevated = [] { return false; };
  EXPECT_EQ(s.run(MsiMode::Uninstall, {}), 1603);
  EXPECT_TRUE(s.log.has("hacen falta permisos de administrador"));
}

// An enrolment whose installation fails is taken back at the console.
TEST(SilentActions, AFailedInstallationUnenrolsTheDevice) {
  DevConsole console(agent::testing::withSettings({{"deployKeys", {kKey}}}));
  SetupRoot r;
  r.sys.runningExe = (r.root() / "no-existe").string();
  Silent s(r);
  s.useConsole("127.0.0.1", console.httpsPort);
  EXPECT_EQ(s.run(MsiMode::Install, {kKey, "", ""}), 1603);
  EXPECT_TRUE(s.log.has("instalación: no se pudo copiar el programa")) << s.log.all();
  auto devices = console.call("GET", "/devices");
  EXPECT_TRUE(devices.empty()) << devices.dump();
}

}  // namespace
}  // namespace tolvo::setup
