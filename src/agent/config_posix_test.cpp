#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/config.h"
#include "base/scoped_env_test_util.h"

namespace tolvo::agent {
namespace {

namespace fs = std::filesystem;

TEST(ConfigPosixTest, DataDirFollowsProgramData) {
  base::testing::ScopedEnv guard("ProgramData", nullptr);
  ::setenv("ProgramData", "/srv/datos", 1);
  EXPECT_EQ(DataDir(), "/srv/datos/Tolvo/Nirvel");
  EXPECT_EQ(ConfigPath(), "/srv/datos/Tolvo/Nirvel/config.json");
  ::setenv("ProgramData", "", 1);
  EXPECT_EQ(DataDir(), "/var/lib/Tolvo/Nirvel");
  ::unsetenv("ProgramData");
  EXPECT_EQ(ConfigPath(), "/var/lib/Tolvo/Nirvel/config.json");
}

TEST(ConfigPosixTest, SavedFileIsOwnerOnlyEvenOverAnOpenLeftover) {
  fs::path dir = fs::temp_directory_path() / ("tolvo-config-mode-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string path = (dir / "config.json").string();
  std::ofstream(path + ".tmp") << "viejo";
  ::chmod((path + ".tmp").c_str(), 0644);

  Config c;
  c.Server = "h";
  c.DeviceID = "d";
  c.Secret = "s";
  ASSERT_TRUE(c.Save(path).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::remove_all(dir);
}


class ConfigPosixFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tolvo-config-posix-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "config.json").string();
    cfg_.Server = "consola.example";
    cfg_.DeviceID = "d";
    cfg_.Secret = "s";
    cfg_.Name = "PC-UNO";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::set<std::string> namesInDir() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::string path_;
  Config cfg_;
};

TEST_F(ConfigPosixFileTest, FailedWriteKeepsThePreviousFileAndNoTempFile) {
  ASSERT_TRUE(cfg_.Save(path_).has_value());
  const std::string before = read();
  Config changed = cfg_;
  changed.Server = "otra.example";
  // A file size limit below the text makes the write itself fail, as a full disk would.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = old;
  tiny.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto st = changed.Save(path_);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find("no se pudo escribir"), std::string::npos) << st.error().text();
  EXPECT_EQ(read(), before);
  EXPECT_EQ(namesInDir(), std::set<std::string>{"config.json"});
}

// Another process (an enrolment while the service runs) saving at the same time never takes
// this one's temporary file from under it.
TEST_F(ConfigPosixFileTest, TwoProcessesSavingAtOnceBothSucceed) {
  constexpr int kRounds = 150;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Config c = cfg_;
    c.Name = "PC-HIJO";
    int failed = 0;
    for (int i = 0; i < kRounds; ++i) failed += c.Save(path_).has_value() ? 0 : 1;
    ::_exit(failed == 0 ? 0 : 1);
  }
  int failed = 0;
  for (int i = 0; i < kRounds; ++i) failed += cfg_.Save(path_).has_value() ? 0 : 1;
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(failed, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto back = LoadConfig(path_);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->Name == "PC-UNO" || back->Name == "PC-HIJO") << back->Name;
  EXPECT_EQ(namesInDir(), std::set<std::string>{"config.json"});
}

// The process killed at any point of a save, most often between the write and the rename (the
// flush to disk is the slow step): the next start reads a whole file, the old one or the new.
TEST_F(ConfigPosixFileTest, ProcessKilledDuringASaveLeavesAWholeConfig) {
  ASSERT_TRUE(cfg_.Save(path_).has_value());
  constexpr int kKills = 60;
  int leftovers = 0;
  for (int i = 0; i < kKills; ++i) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      Config c = cfg_;
      c.Name = "PC-NUEVO-" + std::string(200, 'x');
      (void)!::write(ready[1], "y", 1);
      for (;;) (void)c.Save(path_);
    }
    ::close(ready[1]);
    char b = 0;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    ::close(ready[0]);
    ::usleep(200 + unsigned(i) * 97 % 3000);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    auto back = LoadConfig(path_);
    ASSERT_TRUE(back.has_value()) << "tras la muerte " << i << ": " << back.error().text();
    EXPECT_TRUE(back->Name == "PC-UNO" || back->Name.starts_with("PC-NUEVO-")) << back->Name;
    EXPECT_EQ(back->Secret, "s");
    for (const auto& n : namesInDir()) {
      if (n == "config.json") continue;
      // What a death leaves behind holds the secret: nobody else may read it.
      struct stat st {};
      ASSERT_EQ(::stat((dir_ / n).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << n;
      ++leftovers;
      fs::remove(dir_ / n);
    }
  }
  // Some deaths fell inside the window, or the test proved nothing about it.
  EXPECT_GT(leftovers, 0);
}

}  // namespace
}  // namespace tolvo::agent
