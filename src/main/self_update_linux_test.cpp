// The updater over the installer's real steps and service control: an installation under a
// folder of the test, its service run by the test supervisor, and small programs playing the
// old and the new version, so that the watch and the rollback run against real processes.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "main/self_update.h"
#include "setup/test_supervisor.h"

namespace tolvo::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeProgram(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
}

class UpdaterOverSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fmt::format("actualizador-{}-{}", ::getpid(), counter_++);
    fs::create_directories(root_ / "var/lib");
    ::setenv("ProgramData", (root_ / "var/lib").c_str(), 1);
    places_ = setup::placesUnder(root_.string());
    fs::create_directories(places_.dataDir);
    // A restart after a crash comes long after the watch has ended.
    supervisor_ = std::make_shared<setup::TestSupervisor>(setup::SupervisorOptions{
        places_.exePath, {"--servicio"}, 30s, (root_ / "salida").string()});
    sys_ = setup::setupFor(places_, supervisor_);
    sys_.sleep = [](std::chrono::milliseconds) {};
    writeProgram(places_.exePath, "# 1.9\nexec sleep 600");
    ASSERT_TRUE(supervisor_->create());
    ASSERT_TRUE(supervisor_->start());
    log_ = base::textLogger([this](std::string_view line) { logText_ += line; });
  }
  void TearDown() override {
    supervisor_.reset();
    sys_.service.reset();
    ::unsetenv("ProgramData");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  base::Status update(const std::string& newProgram) {
    const fs::path download = root_ / "descarga" / "tolvo-nirvel-2.0.exe";
    writeProgram(download, newProgram);
    sys_.runningExe = download.string();
    nirvel::UpdaterHost host = updaterHostFor(sys_);
    host.pause = 0ms;
    host.watch = 800ms;
    host.poll = 50ms;
    return nirvel::SelfUpdate(host, *log_, "2.0", "2.0");
  }

  static inline int counter_ = 0;
  fs::path root_;
  setup::Places places_;
  std::shared_ptr<setup::TestSupervisor> supervisor_;
  setup::SetupSystem sys_;
  base::LoggerPtr log_;
  std::string logText_;
};

TEST_F(UpdaterOverSetup, NewVersionThatNeverComesOnlineIsRolledBack) {
  struct Case {
    const char* program;
    const char* reason;
  };
  const Case cases[] = {
      {"# 2.0\nexec sleep 600", "la versión nueva no ha conectado con el servidor en 3 minutos"},
      {"# 2.0\nexit 3", "el servicio con la versión nueva no arranca"},
  };
  for (const auto& c : cases) {
    logText_.clear();
    const int startsBefore = supervisor_->starts();
    auto st = update(c.program);
    ASSERT_FALSE(st) << c.reason;
    EXPECT_EQ(st.error().text(), std::string(c.reason) + ": se ha vuelto a la versión anterior");
    EXPECT_THAT(readAll(places_.exePath), HasSubstr("# 1.9")) << c.reason;
    EXPECT_THAT(readAll(places_.exePath + ".anterior"), HasSubstr("# 1.9"));
    // The old program runs again: the new one was started once, the old one after it.
    EXPECT_TRUE(supervisor_->waitFor(setup::kServiceRunning, 5s)) << c.reason;
    EXPECT_EQ(supervisor_->starts(), startsBefore + 2) << c.reason;
    const std::string failure = readAll(fs::path(places_.dataDir) / "actualizacion-fallida.json");
    EXPECT_THAT(failure, HasSubstr(c.reason));
    EXPECT_THAT(logText_, HasSubstr(fmt::format("motivo=\"{}\"", c.reason)));
  }
}

TEST_F(UpdaterOverSetup, NewVersionOnlineStaysInstalled) {
  // The new service reports itself the way the real one does at its first "welcome".
  const std::string marker = (fs::path(places_.dataDir) / "en-marcha.txt").string();
  auto st = update(fmt::format("# 2.0\nprintf '2.0\\n' > '{}'\nexec sleep 600", marker));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_THAT(readAll(places_.exePath), HasSubstr("# 2.0"));
  EXPECT_THAT(readAll(places_.exePath + ".anterior"), HasSubstr("# 1.9"));
  EXPECT_EQ(supervisor_->state().value_or(0), setup::kServiceRunning);
  EXPECT_FALSE(fs::exists(fs::path(places_.dataDir) / "actualizacion-fallida.json"));
  for (const char* text : {"Deteniendo Tolvo Nirvel", "Copiando la versión 2.0 a ",
                           "Iniciando Tolvo Nirvel", "versión nueva en marcha y conectada"}) {
    EXPECT_THAT(logText_, HasSubstr(text));
  }
}

}  // namespace
}  // namespace tolvo::main
