#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "nirvel/datadir.h"
#include "nirvel/logfile.h"
#include "nirvel/test_support.h"

namespace tolvo::nirvel {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class LogFileLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = SecureDataDir("Nirvel");
    ASSERT_TRUE(d) << d.error().text();
    dir = *d;
    log = dir + "/servicio.log";
    other = pd.root() + "/otro.txt";
    std::ofstream(other) << "no tocar\n";
  }
  testing::ScopedProgramData pd;
  std::string dir, log, other;
};

TEST_F(LogFileLinux, SymlinkInPlaceOfTheLogIsReplaced) {
  ASSERT_EQ(::symlink(other.c_str(), log.c_str()), 0);
  auto opened = OpenLog("servicio.log");
  opened.logger->info("nuevo");
  opened.close();
  EXPECT_FALSE(fs::is_symlink(log));
  EXPECT_TRUE(fs::is_regular_file(log));
  EXPECT_NE(readFile(log).find("msg=nuevo"), std::string::npos);
  EXPECT_EQ(readFile(other), "no tocar\n");
}

TEST_F(LogFileLinux, DanglingSymlinkIsNotFollowedToCreateItsTarget) {
  std::string target = pd.root() + "/creado-por-el-enlace";
  ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);
  auto file = openLogFile(log, kLogLimit);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(log)));
}

TEST_F(LogFileLinux, HardLinkInPlaceOfTheLogIsReplaced) {
  ASSERT_EQ(::link(other.c_str(), log.c_str()), 0);
  auto opened = OpenLog("servicio.log");
  opened.logger->info("nuevo");
  opened.close();
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(readFile(other), "no tocar\n");
  EXPECT_NE(readFile(log).find("msg=nuevo"), std::string::npos);
}

TEST_F(LogFileLinux, FifoInPlaceOfTheLogDoesNotBlock) {
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  auto file = openLogFile(log, kLogLimit);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_TRUE(fs::is_regular_file(log));
}

TEST_F(LogFileLinux, OpenErrorsAreReturned) {
  auto file = openLogFile(pd.root() + "/no-existe/servicio.log", kLogLimit);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text().rfind(
                "no se pudo abrir el registro " + pd.root() + "/no-existe/servicio.log: ", 0),
            0u);
}

}  // namespace
}  // namespace tolvo::nirvel
