#include "nirvel/selfupdate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/config_io.h"

namespace tolvo::nirvel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string readFile(const fs::path& p) {
  auto t = agent::detail::readWholeFile(p.string());
  return t ? *t : std::string("<ausente>");
}

void writeFile(const fs::path& p, std::string_view s) {
  std::ofstream(p, std::ios::binary) << s;
}

// How the new service behaves once the updater has started it.
enum class NewService { Connects, ConnectsWithLineEnd, NeverConnects, Crashes };

// An installed program, the downloaded one and the service, all in a temporary folder. The
// service is played by the host's functions; the "new service" writes the running marker the way
// the real one does at its first "welcome".
class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("selfupdate-" + agent::detail::uniqueSuffix());
    fs::create_directories(root_ / "datos");
    fs::create_directories(root_ / "programa");
    exe_ = root_ / "programa" / "tolvo-nirvel.exe";
    download_ = root_ / "datos" / "tolvo-nirvel-2.0.exe";
    writeFile(exe_, "programa 1.9");
    writeFile(download_, "programa 2.0");
    log_ = base::textLogger([this](std::string_view line) {
      std::lock_guard lock(mu_);
      logText_ += line;
    });
  }
  void TearDown() override {
    if (marker_.joinable()) marker_.join();
    fs::remove_all(root_);
  }

  UpdaterHost host(NewService behaviour) {
    UpdaterHost h;
    h.exePath = exe_.string();
    h.dataDir = (root_ / "datos").string();
    h.pause = std::chrono::milliseconds(0);
    h.watch = std::chrono::milliseconds(300);
    h.poll = std::chrono::milliseconds(10);
    h.stopService = [this] {
      record("parar");
      running_ = false;
      return base::ok();
    };
    h.killOthers = [this] { record("terminar copias"); };
    h.copyFile = [this](const std::string& from, const std::string& to) -> base::Status {
      record("copiar " + fs::path(from).filename().string() + " " + fs::path(to).filename().string());
      if (failCopyTo_ == fs::path(to).filename().string()) return base::fail("disco lleno");
      auto content = agent::detail::readWholeFile(from);
      if (!content) return base::fail(content.error());
      writeFile(to, *content);
      return base::ok();
    };
    h.startService = [this, behaviour, dir = h.dataDir] {
      record("arrancar");
      const bool isNew = readFile(exe_) == "programa 2.0";
      running_ = !(isNew && behaviour == NewService::Crashes);
      if (isNew && (behaviour == NewService::Connects ||
                    behaviour == NewService::ConnectsWithLineEnd)) {
        std::string text = behaviour == NewService::Connects ? "2.0" : "2.0\r\n";
        marker_ = std::jthread([dir, text] {
          std::this_thread::sleep_for(std::chrono::milliseconds(40));
          agent::detail::writePrivateFile((fs::path(dir) / kRunningName).string(), text).value();
        });
      }
      return base::ok();
    };
    h.serviceState = [this]() -> base::Result<int> { return running_ ? kServiceRunning : 1; };
    h.upgradeSteps = [this](const std::string& version) {
      return std::vector<UpdateStep>{
          {"Deteniendo Tolvo Nirvel",
           [this] {
             (void)hostStop();
             return base::ok();
           }},
          {"Copiando la versión " + version + " a " + (root_ / "programa").string(),
           [this] {
             record("copiar nuevo");
             writeFile(exe_, readFile(download_));
             return base::ok();
           }},
          {"Actualizando la configuración del equipo", [] { return base::ok(); }},
          {"Actualizando la configuración de Windows", [] { return base::ok(); }},
          {"Iniciando Tolvo Nirvel", [this] { return startStep_(); }},
      };
    };
    hostStop = h.stopService;
    startStep_ = [start = h.startService, this]() -> base::Status {
      if (failStart_) return base::fail("el servicio no responde");
      return start();
    };
    return h;
  }

  void record(std::string what) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(what));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string logText() {
    std::lock_guard lock(mu_);
    return logText_;
  }
  std::string dataDir() const { return (root_ / "datos").string(); }

  fs::path root_, exe_, download_;
  base::LoggerPtr log_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::string logText_;
  std::atomic<bool> running_{true};
  std::jthread marker_;
  std::string failCopyTo_;
  bool failStart_ = false;
  std::function<base::Status()> hostStop;
  std::function<base::Status()> startStep_;
};

TEST_F(SelfUpdateTest, WrongVersionInsideTheDownloadTouchesNothing) {
  writeFile(root_ / "datos" / kRunningName, "1.9");
  auto st = SelfUpdate(host(NewService::Connects), *log_, "1.9", "2.0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "el programa descargado es la versión 1.9 y no la 2.0");
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(readFile(exe_), "programa 1.9");
  EXPECT_FALSE(fs::exists(exe_.string() + ".anterior"));
  EXPECT_EQ(readFile(root_ / "datos" / kRunningName), "1.9");
  EXPECT_THAT(logText(), HasSubstr("msg=\"actualización fallida\" version=2.0 err=\"el programa "
                                   "descargado es la versión 1.9 y no la 2.0\""));
  // Reported once: the second "welcome" finds nothing.
  EXPECT_EQ(TakeUpdateFailure(dataDir()),
            std::make_pair(std::string("2.0"),
                           std::string("el programa descargado es la versión 1.9 y no la 2.0")));
  EXPECT_EQ(TakeUpdateFailure(dataDir()), std::make_pair(std::string(), std::string()));
}

TEST_F(SelfUpdateTest, NewVersionOnlineEndsTheWatch) {
  for (NewService how : {NewService::Connects, NewService::ConnectsWithLineEnd}) {
    writeFile(exe_, "programa 1.9");
    // A marker of the old version left from before must not count.
    writeFile(root_ / "datos" / kRunningName, "1.9");
    {
      std::lock_guard lock(mu_);
      calls_.clear();
      logText_.clear();
    }
    auto st = SelfUpdate(host(how), *log_, "2.0", "2.0");
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(readFile(exe_), "programa 2.0");
    EXPECT_EQ(readFile(exe_.string() + ".anterior"), "programa 1.9");
    EXPECT_EQ(calls(), (std::vector<std::string>{"copiar tolvo-nirvel.exe tolvo-nirvel.exe.anterior",
                                                 "parar", "copiar nuevo", "arrancar"}));
    const std::string log = logText();
    const char* inOrder[] = {
        "msg=\"actualizando Tolvo Nirvel\" a=2.0 pedida=2.0",
        "msg=\"Deteniendo Tolvo Nirvel\"",
        "msg=\"Copiando la versión 2.0 a ",
        "msg=\"Actualizando la configuración del equipo\"",
        "msg=\"Actualizando la configuración de Windows\"",
        "msg=\"Iniciando Tolvo Nirvel\"",
        "msg=\"versión nueva en marcha y conectada\" version=2.0",
    };
    size_t at = 0;
    for (const char* line : inOrder) {
      size_t found = log.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << "\n" << log;
      at = found;
    }
    EXPECT_FALSE(fs::exists(root_ / "datos" / kFailureName));
    if (marker_.joinable()) marker_.join();
  }
}

TEST_F(SelfUpdateTest, NewVersionNotOnlineInTimeRollsBack) {
  struct Case {
    NewService how;
    const char* reason;
  };
  const Case cases[] = {
      {NewService::NeverConnects, "la versión nueva no ha conectado con el servidor en 3 minutos"},
      {NewService::Crashes, "el servicio con la versión nueva no arranca"},
  };
  for (const auto& c : cases) {
    writeFile(exe_, "programa 1.9");
    {
      std::lock_guard lock(mu_);
      calls_.clear();
      logText_.clear();
    }
    const auto started = std::chrono::steady_clock::now();
    auto st = SelfUpdate(host(c.how), *log_, "2.0", "2.0");
    ASSERT_FALSE(st) << c.reason;
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    const std::string want = std::string(c.reason) + ": se ha vuelto a la versión anterior";
    EXPECT_EQ(st.error().text(), want);
    EXPECT_EQ(readFile(exe_), "programa 1.9") << c.reason;
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "copiar tolvo-nirvel.exe tolvo-nirvel.exe.anterior", "parar",
                           "copiar nuevo", "arrancar", "parar", "terminar copias",
                           "copiar tolvo-nirvel.exe.anterior tolvo-nirvel.exe", "arrancar"}))
        << c.reason;
    EXPECT_THAT(logText(), HasSubstr("msg=\"volviendo a la versión anterior\" motivo=\"" +
                                     std::string(c.reason) + "\""));
    EXPECT_EQ(TakeUpdateFailure(dataDir()), std::make_pair(std::string("2.0"), want));
  }
}

TEST_F(SelfUpdateTest, FailingStepRollsBackWithTheStepsText) {
  failStart_ = true;
  auto st = SelfUpdate(host(NewService::Connects), *log_, "2.0", "2.0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "el servicio no responde");
  EXPECT_THAT(logText(), HasSubstr("motivo=\"Iniciando Tolvo Nirvel: el servicio no responde\""));
  EXPECT_EQ(readFile(exe_), "programa 1.9");
  EXPECT_EQ(TakeUpdateFailure(dataDir()).second, "el servicio no responde");
}

TEST_F(SelfUpdateTest, FailedBackupInstallsNothing) {
  failCopyTo_ = "tolvo-nirvel.exe.anterior";
  auto st = SelfUpdate(host(NewService::Connects), *log_, "2.0", "2.0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no se pudo guardar la versión actual: disco lleno");
  EXPECT_EQ(calls(), std::vector<std::string>{"copiar tolvo-nirvel.exe tolvo-nirvel.exe.anterior"});
  EXPECT_EQ(readFile(exe_), "programa 1.9");
  EXPECT_EQ(TakeUpdateFailure(dataDir()).second, st.error().text());
}

TEST_F(SelfUpdateTest, RollbackThatCannotRestoreSaysSoAndStillStartsTheService) {
  failCopyTo_ = "tolvo-nirvel.exe";
  rollback(host(NewService::Connects), *log_, "prueba");
  EXPECT_THAT(logText(), HasSubstr("msg=\"no se pudo restaurar la versión anterior\" "
                                   "err=\"disco lleno\""));
  EXPECT_EQ(calls().back(), "arrancar");
}

TEST(UpdateFiles, FailureFileIsTakenOnce) {
  const fs::path dir = fs::temp_directory_path() / ("fallo-" + agent::detail::uniqueSuffix());
  fs::create_directories(dir);
  const fs::path file = dir / kFailureName;
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::pair<std::string, std::string> want;
  };
  const Case cases[] = {
      {"sin fichero", nullptr, {}},
      {"bueno", R"({"error":"no arranca","version":"2.0"})", {"2.0", "no arranca"}},
      {"mayúsculas y miembros de más", R"({"Error":"x","VERSION":"3","otro":1})", {"3", "x"}},
      {"no es JSON", "{roto", {}},
      {"sin texto de error", R"({"version":"2.0"})", {}},
      {"no es un objeto", "[1,2]", {}},
  };
  for (const auto& c : cases) {
    if (c.content != nullptr) writeFile(file, c.content);
    EXPECT_EQ(TakeUpdateFailure(dir.string()), c.want) << c.name;
    EXPECT_FALSE(fs::exists(file)) << c.name;
  }
  ASSERT_TRUE(writeUpdateFailure(dir.string(), "2.0", "fallo \"entre comillas\""));
#ifndef _WIN32
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_EQ(TakeUpdateFailure(dir.string()),
            std::make_pair(std::string("2.0"), std::string("fallo \"entre comillas\"")));

  markRunning(dir.string(), "0.10.55");
  EXPECT_EQ(readFile(dir / kRunningName), "0.10.55");
#ifndef _WIN32
  EXPECT_EQ(fs::status(dir / kRunningName).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  markRunning((dir / "no-existe").string(), "1");  // ignored
  fs::remove_all(dir);
}

TEST(UpdateFiles, CleanUpdatesEmptiesTheFolderButKeepsFullSubfolders) {
  const fs::path dir = fs::temp_directory_path() / ("limpiar-" + agent::detail::uniqueSuffix());
  fs::create_directories(dir / "lleno");
  fs::create_directories(dir / "vacio");
  writeFile(dir / "tolvo-nirvel-2.0.exe", "x");
  writeFile(dir / "descarga-1.tmp", "y");
  writeFile(dir / "lleno" / "dentro", "z");
  cleanUpdates(dir.string());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"lleno"});
  cleanUpdates((dir / "no-existe").string());  // nothing to do, no failure
  cleanUpdates("");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tolvo::nirvel
