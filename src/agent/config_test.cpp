#include "agent/config.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/build_info.h"
#include "agent/ports.h"

namespace tolvo::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Unique per run: other checkouts may run the same tests at the same time.
    dir_ = fs::temp_directory_path() / ("tolvo-config-" + std::string(info->name()) + "-" +
                                        std::to_string(std::random_device{}()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "config.json").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::set<std::string> namesInDir() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::string path_;
};

Config fullConfig() {
  Config c;
  c.Server = "consola.example";
  c.Ports = {443, 8443};
  c.Insecure = true;
  c.DeviceID = "dev-1";
  c.Secret = "s3cr3t";
  c.Name = "PC-Contabilidad";
  c.UninstallPw = "pbkdf2-sha256$600000$c2FsdA$aGFzaA";
  return c;
}

void expectSame(const Config& a, const Config& b) {
  EXPECT_EQ(a.Server, b.Server);
  EXPECT_EQ(a.Ports, b.Ports);
  EXPECT_EQ(a.Insecure, b.Insecure);
  EXPECT_EQ(a.DeviceID, b.DeviceID);
  EXPECT_EQ(a.Secret, b.Secret);
  EXPECT_EQ(a.Name, b.Name);
  EXPECT_EQ(a.UninstallPw, b.UninstallPw);
}

TEST(ConfigTest, MemberNamesLoadAlikeInAnyCapitalisation) {
  for (const char* text : {
           R"({"server":"consola.example","ports":[443,8443],"insecure":true,"deviceId":"dev-1",
               "secret":"s3cr3t","name":"PC-Contabilidad",
               "uninstallPw":"pbkdf2-sha256$600000$c2FsdA$aGFzaA"})",
           R"({"SERVER":"consola.example","PORTS":[443,8443],"INSECURE":true,"DEVICEID":"dev-1",
               "SECRET":"s3cr3t","NAME":"PC-Contabilidad",
               "UNINSTALLPW":"pbkdf2-sha256$600000$c2FsdA$aGFzaA"})",
           R"({"Server":"consola.example","Ports":[443,8443],"Insecure":true,"DeviceID":"dev-1",
               "Secret":"s3cr3t","Name":"PC-Contabilidad","futuro":{"a":[1]},
               "UninstallPW":"pbkdf2-sha256$600000$c2FsdA$aGFzaA"})",
       }) {
    SCOPED_TRACE(text);
    auto cfg = DecodeConfig(text);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
    expectSame(*cfg, fullConfig());
  }
}

TEST(ConfigTest, IncompleteConfigIsRefused) {
  for (const char* text : {
           R"({"server":"h","deviceId":"","secret":"s"})",
           R"({"server":"h","deviceId":"d"})",
           R"({"deviceId":"d","secret":"s","ports":[443]})",
           R"({})",
       }) {
    SCOPED_TRACE(text);
    auto cfg = DecodeConfig(text);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_TRUE(cfg.error().is(kIncompleteConfig));
    EXPECT_EQ(cfg.error().text(), "configuración incompleta");
  }
}

TEST(ConfigTest, MalformedFilesAreDecodingErrors) {
  for (const char* text : {
           R"({"server":"h","deviceId":"d","secret":"s","ports":"443"})",
           R"({"server":"h","deviceId":"d","secret":"s","insecure":"no"})",
           R"({"server":"h","deviceId":7,"secret":"s"})",
           R"({"server":"h")",
           "[]",
       }) {
    SCOPED_TRACE(text);
    auto cfg = DecodeConfig(text);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_FALSE(cfg.error().is(kIncompleteConfig));
    EXPECT_NE(cfg.error().text().find("JSON no válido"), std::string::npos) << cfg.error().text();
  }
}

TEST_F(ConfigFileTest, SaveWritesTheExactFile) {
  ASSERT_TRUE(fullConfig().Save(path_).has_value());
  EXPECT_EQ(read(path_), R"({
  "server": "consola.example",
  "ports": [
    443,
    8443
  ],
  "insecure": true,
  "deviceId": "dev-1",
  "secret": "s3cr3t",
  "name": "PC-Contabilidad",
  "uninstallPw": "pbkdf2-sha256$600000$c2FsdA$aGFzaA"
})");
  auto back = LoadConfig(path_);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  expectSame(*back, fullConfig());
}

TEST_F(ConfigFileTest, SaveLeavesOutFalseAndEmptyMembers) {
  Config c = fullConfig();
  c.Insecure = false;
  c.UninstallPw.clear();
  c.Ports.clear();
  c.Name = "Equipo \"Ñandú\"";
  ASSERT_TRUE(c.Save(path_).has_value());
  EXPECT_EQ(read(path_), R"({
  "server": "consola.example",
  "ports": null,
  "deviceId": "dev-1",
  "secret": "s3cr3t",
  "name": "Equipo \"Ñandú\""
})");
  auto back = LoadConfig(path_);
  ASSERT_TRUE(back.has_value());
  expectSame(*back, c);
}

TEST_F(ConfigFileTest, LeftoverTempFileIsNeverRead) {
  write(path_ + ".tmp",
        "{\"server\":\"viejo\",\"deviceId\":\"x\",\"secret\":\"y\",\"basura\":[1,2,3,4,5,6,7,8]}");
  Config c = fullConfig();
  ASSERT_TRUE(c.Save(path_).has_value());
  EXPECT_EQ(namesInDir(), (std::set<std::string>{"config.json", "config.json.tmp"}));
  auto back = LoadConfig(path_);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Server, "consola.example");
}

TEST_F(ConfigFileTest, FailedRenameKeepsTheTargetAndRemovesTheTempFile) {
  // The target is a directory with something in it: no rename can replace it.
  fs::create_directories(path_);
  write((fs::path(path_) / "dentro.txt").string(), "intacto");
  auto st = fullConfig().Save(path_);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find("no se pudo reemplazar"), std::string::npos)
      << st.error().text();
  EXPECT_EQ(namesInDir(), std::set<std::string>{"config.json"});
  EXPECT_EQ(read((fs::path(path_) / "dentro.txt").string()), "intacto");
}

// Writers on several threads at once: every save succeeds, the file is always one of them whole,
// and no temporary file stays behind.
TEST_F(ConfigFileTest, ConcurrentSavesEachSucceedAndLeaveOneWholeFile) {
  constexpr int kThreads = 6, kRounds = 40;
  std::atomic<int> failures{0}, badReads{0};
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        Config c = fullConfig();
        for (int i = 0; i < kRounds; ++i) {
          c.Name = "PC-" + std::to_string(t) + "-" + std::to_string(i);
          if (!c.Save(path_)) ++failures;
          auto back = LoadConfig(path_);
          if (!back || back->Name.rfind("PC-", 0) != 0) ++badReads;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(badReads.load(), 0);
  EXPECT_EQ(namesInDir(), std::set<std::string>{"config.json"});
  auto back = LoadConfig(path_);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Name.substr(back->Name.size() - 3), "-39");
}

TEST_F(ConfigFileTest, MissingFileIsNotFoundAndNotRetried) {
  auto cfg = LoadConfig(path_);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_TRUE(cfg.error().isNotFound()) << cfg.error().text();

  int sleeps = 0;
  auto retried = LoadConfigRetry(path_, 10, 2s, [&](std::chrono::milliseconds) { ++sleeps; });
  ASSERT_FALSE(retried.has_value());
  EXPECT_TRUE(retried.error().isNotFound());
  EXPECT_EQ(sleeps, 0);
}

TEST_F(ConfigFileTest, IncompleteFileIsRetriedEveryAttempt) {
  write(path_, R"({"server":"h","deviceId":"","secret":"s"})");
  std::vector<std::chrono::milliseconds> pauses;
  auto cfg =
      LoadConfigRetry(path_, 4, 2s, [&](std::chrono::milliseconds d) { pauses.push_back(d); });
  ASSERT_FALSE(cfg.has_value());
  EXPECT_TRUE(cfg.error().is(kIncompleteConfig));
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(4, 2000ms));
}

TEST_F(ConfigFileTest, RetryPicksUpAFileCompletedMeanwhile) {
  write(path_, "{\"server\":");
  int sleeps = 0;
  auto cfg = LoadConfigRetry(path_, 10, 2s, [&](std::chrono::milliseconds) {
    if (++sleeps == 2) {
      ASSERT_TRUE(fullConfig().Save(path_).has_value());
    }
  });
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(sleeps, 2);
  EXPECT_EQ(cfg->DeviceID, "dev-1");
}

TEST(PortsTest, ParsePorts) {
  struct Case {
    const char* text;
    std::vector<int> want;
  };
  for (const Case& c : {
           Case{"443", {443}},
           Case{" 443 , 8443,443, 80 ", {443, 8443, 80}},
           Case{"0,1,65535,65536,-5,99999999999", {1, 65535}},
           Case{"abc, 44x, 4 43, +80, 22", {22}},
           Case{"", {}},
           Case{" , ,", {}},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParsePorts(c.text), c.want);
  }
}

TEST(BuildInfoTest, SettingsComeFromTheBuild) {
  EXPECT_EQ(kVersion, "0.10.55");
  EXPECT_FALSE(kDefaultHost.empty());
  EXPECT_EQ(ParsePorts(kDefaultPorts), std::vector<int>{443});
}

}  // namespace
}  // namespace tolvo::agent
