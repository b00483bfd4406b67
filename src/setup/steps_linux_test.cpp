#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/devconsole_fixture.h"
#include "setup/linux_entries.h"
#include "setup/setup_root_test.h"

namespace tolvo::setup {
namespace {

using agent::testing::DevConsole;
using ::testing::HasSubstr;
using testing::SetupRoot;

int authCount(DevConsole& console, const std::string& id) {
  return int(console.sent(id, "agent-auth").size());
}

// The whole life of an installation with the real program: installed and connected, upgraded
// in place with its configuration kept, removed with nothing left behind.
TEST(SetupSteps, InstallUpgradeAndUninstallTheRealProgram) {
  DevConsole console;
  SetupRoot r;
  agent::Config cfg = console.deviceConfig("Recepción");

  ASSERT_TRUE(Install(r.sys, cfg, "0.10.55"));
  struct stat st {};
  ASSERT_EQ(::stat(r.places.exePath.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(agent::LoadConfig(r.places.configPath)->DeviceID, cfg.DeviceID);
  EXPECT_THAT(SetupRoot::read(r.places.runEntry), HasSubstr(r.places.exePath + "\" --bandeja"));
  EXPECT_THAT(SetupRoot::read(r.places.startMenuLink), HasSubstr("\" --abrir"));
  EXPECT_EQ(readRecord(r.places.record).version, "0.10.55");
  EXPECT_TRUE(Installed(r.sys).installed);
  EXPECT_EQ(Installed(r.sys).name, "Recepción");
  ASSERT_TRUE(DevConsole::waitUntil([&] { return authCount(console, cfg.DeviceID) == 1; },
                                    std::chrono::seconds(20)))
      << SetupRoot::read((r.root() / "servicio.salida").string());
  const ino_t before = st.st_ino;
  const pid_t firstPid = r.supervisor->pid().value_or(-1);

  ASSERT_TRUE(Upgrade(r.sys, "0.10.56", ""));
  ASSERT_EQ(::stat(r.places.exePath.c_str(), &st), 0);
  EXPECT_NE(st.st_ino, before) << "the program file was not replaced";
  EXPECT_EQ(r.supervisor->starts(), 2);
  EXPECT_NE(r.supervisor->pid().value_or(-1), firstPid);
  EXPECT_EQ(agent::LoadConfig(r.places.configPath)->DeviceID, cfg.DeviceID);
  EXPECT_EQ(readRecord(r.places.record).version, "0.10.56");
  EXPECT_TRUE(DevConsole::waitUntil([&] { return authCount(console, cfg.DeviceID) == 2; },
                                    std::chrono::seconds(20)));

  ASSERT_TRUE(Uninstall(r.sys, true));
  EXPECT_FALSE(Installed(r.sys).installed);
  EXPECT_EQ(r.supervisor->state().value(), kServiceStopped);
  for (const auto& gone :
       {r.places.runEntry, r.places.startMenuLink, r.places.record, r.places.dataDir}) {
    EXPECT_FALSE(SetupRoot::exists(gone)) << gone;
  }
  EXPECT_EQ(r.filesLater, 1);
  int status = 0;
  console.call("GET", "/devices/" + cfg.DeviceID, nullptr, &status);
  EXPECT_EQ(status, 404) << "the console still knows the device";
}

// A tiny program in place of the real one, for the paths that never need it to do anything.
std::string sleeper(const SetupRoot& r) {
  auto path = (r.root() / "dormir").string();
  std::ofstream(path) << "#!/bin/sh\nexec sleep 600\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// Fails one named operation of the service manager it wraps.
class FailingService final : public ServiceControl {
 public:
  FailingService(std::shared_ptr<ServiceControl> inner, std::string failing)
      : inner_(std::move(inner)), failing_(std::move(failing)) {}
  base::Result<bool> exists() override {
    if (failing_ == "exists") return base::fail("sin gestor");
    return inner_->exists();
  }
  base::Status create() override {
    return run("create", [&] { return inner_->create(); });
  }
  base::Status remove() override {
    return run("remove", [&] { return inner_->remove(); });
  }
  base::Status start() override {
    return run("start", [&] { return inner_->start(); });
  }
  base::Status sendStop() override { return inner_->sendStop(); }
  base::Result<int> state() override { return inner_->state(); }

 private:
  base::Status run(std::string_view op, const std::function<base::Status()>& f) {
    if (failing_ == op) return base::fail("rechazado");
    return f();
  }
  std::shared_ptr<ServiceControl> inner_;
  std::string failing_;
};

// Each failing step ends the list with its own text, and the steps after it never run.
TEST(SetupSteps, AFailingInstallStepStopsTheList) {
  struct Case {
    std::string fail;
    std::string error;
    size_t ran;  // steps started, the failing one included
  };
  const Case cases[] = {
      {"exists", "no se pudo quitar la instalación anterior: sin gestor", 1},
      {"copy", "no se pudo copiar el programa: no se pudo abrir", 2},
      {"datadir", "carpeta rota", 3},
      {"create", "no se pudo crear el servicio: rechazado", 4},
      {"record", "registro roto", 6},
      {"start", "no se pudo arrancar el servicio: rechazado", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    SetupRoot r;
    r.sys.runningExe = c.fail == "copy" ? (r.root() / "no-existe").string() : sleeper(r);
    r.sys.service = std::make_shared<FailingService>(r.supervisor, c.fail);
    if (c.fail == "datadir")
      r.sys.secureDataDir = [] { return base::Result<std::string>(base::fail("carpeta rota")); };
    if (c.fail == "record")
      r.sys.writeUninstallKey = [](const std::string&) {
        return base::Status(base::fail("registro roto"));
      };
    agent::Config cfg;
    cfg.Server = "127.0.0.1";
    cfg.DeviceID = "d";
    cfg.Secret = "s";
    std::vector<std::string> labels;
    auto st = setupui::runSteps(InstallSteps(r.sys, cfg, "1.0"),
                                [&](const std::string& l) { labels.push_back(l); });
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().text(), ::testing::StartsWith(c.error));
    EXPECT_EQ(labels.size(), c.ran);
    EXPECT_EQ(SetupRoot::exists(r.places.configPath), c.ran > 3);
    EXPECT_EQ(r.supervisor->exists().value(), c.ran > 4 && c.fail != "create");
    EXPECT_EQ(r.supervisor->starts(), 0);
  }
}

// Step lists without a program to talk to: a second installation replaces the first and its
// service; an upgrade needs a service; a failed copy leaves the old program serving.
TEST(SetupSteps, UpgradeNeedsAServiceAndKeepsTheOldOneWhenTheCopyFails) {
  SetupRoot r;
  r.sys.runningExe = sleeper(r);
  auto st = Upgrade(r.sys, "1.1", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "el servicio no está instalado");

  agent::Config cfg;
  cfg.Server = "Consola.Example";
  cfg.DeviceID = "d";
  cfg.Secret = "s";
  ASSERT_TRUE(Install(r.sys, cfg, "1.0"));
  ASSERT_TRUE(Install(r.sys, cfg, "1.0")) << "installing over an installation";
  EXPECT_EQ(r.supervisor->starts(), 2);
  EXPECT_EQ(r.supervisor->state().value(), kServiceRunning);

  r.sys.runningExe = (r.root() / "no-existe").string();
  st = Upgrade(r.sys, "1.1", "");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("no se pudo copiar el programa"));
  EXPECT_EQ(r.supervisor->state().value(), kServiceRunning);
  EXPECT_EQ(readRecord(r.places.record).version, "1.0");
}

// Past a failure nothing more happens: an upgrade whose registration fails leaves the service
// stopped, an uninstallation whose service cannot be removed keeps the rest in place.
TEST(SetupSteps, LaterUpgradeAndUninstallStepsWaitForTheEarlierOnes) {
  SetupRoot r;
  r.sys.runningExe = sleeper(r);
  agent::Config cfg;
  cfg.Server = "s";
  cfg.DeviceID = "d";
  cfg.Secret = "s";
  ASSERT_TRUE(Install(r.sys, cfg, "1.0"));

  SetupSystem broken = r.sys;
  broken.writeUninstallKey = [](const std::string&) {
    return base::Status(base::fail("registro roto"));
  };
  auto st = Upgrade(broken, "1.1", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "registro roto");
  EXPECT_EQ(r.supervisor->state().value(), kServiceStopped);

  broken = r.sys;
  broken.service = std::make_shared<FailingService>(r.supervisor, "remove");
  bool unenrolled = false;
  broken.unenroll = [&](const agent::Config&) {
    unenrolled = true;
    return base::Status(base::fail("consola fuera de alcance"));
  };
  st = Uninstall(broken, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "rechazado");
  EXPECT_TRUE(unenrolled) << "an unreachable console does not stop the removal";
  EXPECT_TRUE(r.supervisor->exists().value());
  EXPECT_TRUE(SetupRoot::exists(r.places.runEntry));
  EXPECT_TRUE(SetupRoot::exists(r.places.configPath));
  EXPECT_EQ(r.filesLater, 0);
}

// The console an upgrade points the device at: only a different name changes the file.
TEST(SetupSteps, UpgradeMovesTheDeviceOnlyToADifferentServer) {
  struct Case {
    std::string server, expected;
  } cases[] = {{"", "Consola.Example"},
               {"consola.example", "Consola.Example"},
               {"otra.example", "otra.example"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    SetupRoot r;
    r.sys.runningExe = sleeper(r);
    agent::Config cfg;
    cfg.Server = "Consola.Example";
    cfg.DeviceID = "d";
    cfg.Secret = "s";
    ASSERT_TRUE(Install(r.sys, cfg, "1.0"));
    ASSERT_TRUE(Upgrade(r.sys, "1.1", c.server));
    EXPECT_EQ(agent::LoadConfig(r.places.configPath)->Server, c.expected);
  }
}

// Running the installer from the installed place copies nothing.
TEST(SetupSteps, CopySelfFromTheInstalledPlaceKeepsTheFile) {
  SetupRoot r;
  std::filesystem::create_directories(r.places.installDir);
  std::ofstream(r.places.exePath) << "programa";
  r.sys.runningExe = r.places.installDir + "/./tolvo-nirvel";
  ASSERT_TRUE(copySelf(r.sys));
  EXPECT_EQ(SetupRoot::read(r.places.exePath), "programa");
  EXPECT_FALSE(SetupRoot::exists(r.places.exePath + ".nuevo"));
}

TEST(SetupSteps, CopyFileReplacesTheTargetAndLeavesItAloneWithoutASource) {
  SetupRoot r;
  auto src = (r.root() / "nuevo").string(), dst = (r.root() / "destino").string();
  std::ofstream(src) << "versión nueva";
  std::ofstream(dst) << "versión vieja";
  ASSERT_TRUE(copyFile(src, dst));
  EXPECT_EQ(SetupRoot::read(dst), "versión nueva");
  EXPECT_FALSE(SetupRoot::exists(dst + ".nuevo"));
  EXPECT_FALSE(copyFile((r.root() / "falta").string(), dst));
  EXPECT_EQ(SetupRoot::read(dst), "versión nueva");
}

TEST(SetupSteps, UninstallFromTheServiceRemovesEverythingAndNeedsTheService) {
  SetupRoot r;
  r.sys.runningExe = sleeper(r);
  auto st = uninstallFromService(r.sys);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "servicio no encontrado");

  agent::Config cfg;
  cfg.Server = "s";
  cfg.DeviceID = "d";
  cfg.Secret = "s";
  ASSERT_TRUE(Install(r.sys, cfg, "1.0"));
  ASSERT_TRUE(uninstallFromService(r.sys));
  EXPECT_FALSE(r.supervisor->exists().value());
  for (const auto& gone :
       {r.places.runEntry, r.places.startMenuLink, r.places.record, r.places.dataDir}) {
    EXPECT_FALSE(SetupRoot::exists(gone)) << gone;
  }
  EXPECT_EQ(r.filesLater, 1);
  // The service itself goes on until it stops, and then does not come back.
  EXPECT_EQ(r.supervisor->state().value(), kServiceRunning);
  r.supervisor->sendStop().value();
  EXPECT_TRUE(r.supervisor->waitFor(kServiceStopped, std::chrono::seconds(5)));
  EXPECT_FALSE(startService(r.sys));
}

// The delayed removal of the program folder gives way to a reinstallation's configuration.
TEST(SetupSteps, TheDelayedRemovalSparesAFolderWithANewConfiguration) {
  for (bool reinstalled : {false, true}) {
    SetupRoot r;
    std::filesystem::create_directories(r.places.installDir);
    std::filesystem::create_directories(r.places.dataDir);
    if (reinstalled) std::ofstream(r.places.configPath) << "{}";
    auto script = removeLaterScript(r.places.configPath, r.places.installDir, 0);
    ASSERT_EQ(std::system(("/bin/sh -c \"" + script + "\"").c_str()), 0);
    EXPECT_EQ(SetupRoot::exists(r.places.installDir), reinstalled);
  }
}

// The service manager of the tests restarts a program that fails, as the unit does, and leaves
// one that ended well alone.
TEST(TestSupervisor, RestartsOnlyAfterAFailure) {
  for (int code : {0, 3}) {
    SCOPED_TRACE(code);
    SetupRoot r;
    std::filesystem::create_directories(r.places.installDir);
    std::ofstream(r.places.exePath) << "#!/bin/sh\nsleep 0.1\nexit " << code << "\n";
    ::chmod(r.places.exePath.c_str(), 0755);
    ASSERT_TRUE(r.supervisor->create());
    ASSERT_TRUE(r.supervisor->start());
    if (code == 0) {
      EXPECT_TRUE(r.supervisor->waitFor(kServiceStopped, std::chrono::seconds(5)));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(r.supervisor->starts(), 1);
    } else {
      EXPECT_TRUE(DevConsole::waitUntil([&] { return r.supervisor->starts() >= 3; }));
      ASSERT_TRUE(r.supervisor->sendStop());
      EXPECT_TRUE(r.supervisor->waitFor(kServiceStopped, std::chrono::seconds(5)));
    }
  }
}

}  // namespace
}  // namespace tolvo::setup
