#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "agent/config.h"

namespace tolvo::agent {
namespace {

namespace fs = std::filesystem;

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ConfigPosixTest, DataDirFollowsProgramData) {
  EnvGuard guard("ProgramData");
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

}  // namespace
}  // namespace tolvo::agent
