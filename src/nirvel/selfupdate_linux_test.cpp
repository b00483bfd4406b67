#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/config_io.h"
#include "nirvel/selfupdate.h"

namespace tolvo::nirvel {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

class ApplyUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("aplicar-" + agent::detail::uniqueSuffix());
    fs::create_directories(dir_);
    // Outside systemd the updater is started directly (the systemd path is the system's own).
    if (const char* id = std::getenv("INVOCATION_ID")) saved_ = id;
    ::unsetenv("INVOCATION_ID");
  }
  void TearDown() override {
    if (saved_) ::setenv("INVOCATION_ID", saved_->c_str(), 1);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::optional<std::string> saved_;
};

// The downloaded program (written 0600, like the download) reports what it was started with:
// its argument, its folder, and whether it left the service's session.
TEST_F(ApplyUpdateTest, StartsTheDownloadDetachedInTheUpdateFolder) {
  const fs::path program = dir_ / "tolvo-nirvel-2.0.exe";
  const fs::path report = dir_ / "informe";
  {
    std::ofstream out(program);
    out << "#!/bin/sh\n"
        << "sleep 0.3\n"  // still running when the service's side has returned
        << "echo \"$1|$(pwd)|$(cut -d' ' -f6 /proc/$$/stat)|$(cut -d' ' -f4 /proc/$$/stat)\" > "
        << report.string() << ".tmp\n"
        << "mv " << report.string() << ".tmp " << report.string() << "\n";
  }
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(ApplyUpdate(program.string(), "2.0"));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(250));
  for (int i = 0; i < 300 && !fs::exists(report); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto text = agent::detail::readWholeFile(report.string());
  ASSERT_TRUE(text);
  std::istringstream in(*text);
  std::string arg, cwd, sid, ppid;
  std::getline(in, arg, '|');
  std::getline(in, cwd, '|');
  std::getline(in, sid, '|');
  std::getline(in, ppid);
  EXPECT_EQ(arg, "--actualizar-servicio=2.0");
  EXPECT_EQ(fs::path(cwd), fs::canonical(dir_));
  EXPECT_NE(sid, std::to_string(::getsid(0)));
  EXPECT_NE(ppid, std::to_string(::getpid()));
}

TEST_F(ApplyUpdateTest, StartFailureSaysSo) {
  const fs::path garbage = dir_ / "tolvo-nirvel-2.0.exe";
  std::ofstream(garbage) << "no es un programa";
  const fs::path cases[] = {dir_ / "no-existe.exe", garbage};
  for (const auto& p : cases) {
    auto st = ApplyUpdate(p.string(), "2.0");
    ASSERT_FALSE(st) << p;
    EXPECT_THAT(st.error().text(), StartsWith("no se pudo lanzar el actualizador: ")) << p;
  }
}

}  // namespace
}  // namespace tolvo::nirvel
