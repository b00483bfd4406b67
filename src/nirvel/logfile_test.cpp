#include "nirvel/logfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "nirvel/datadir.h"
#include "nirvel/test_support.h"

namespace tolvo::nirvel {
namespace {

namespace fs = std::filesystem;

// ECMAScript regular expressions on every system (GoogleTest's own are too simple on Windows).
MATCHER_P(MatchesRegex, pattern, "") {
  return std::regex_match(arg, std::regex(pattern));
}
MATCHER_P(ContainsRegex, pattern, "") {
  return std::regex_search(arg, std::regex(pattern));
}

std::string join(const std::string& a, const std::string& b) {
  return a + (nativePathStyle() == PathStyle::Windows ? '\\' : '/') + b;
}

std::string readFile(const std::string& path) {
  std::ifstream in(fs::path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(OpenLog, WritesOneRecordPerLineInTheServiceFolder) {
  testing::ScopedProgramData pd;
  auto [log, closeLog] = OpenLog("servicio.log");
  log->info("conectado con el servidor", {{"nombre", "pc-1"}});
  log->warn("sin red", {{"err", "tiempo agotado"}});
  closeLog();

  std::string text = readFile(join(join(pd.base(), "Nirvel"), "servicio.log"));
  auto got = lines(text);
  ASSERT_EQ(got.size(), 2u) << text;
  EXPECT_THAT(got[0], MatchesRegex("time=[-0-9]+T[0-9:.]+(Z|[-+][0-9:]+) level=INFO "
                                   "msg=\"conectado con el servidor\" nombre=pc-1"));
  EXPECT_THAT(got[1], ContainsRegex(" level=WARN msg=\"sin red\" err=\"tiempo agotado\"$"));
}

TEST(OpenLog, RecordsAfterTheCloserAreDropped) {
  testing::ScopedProgramData pd;
  std::string path = join(join(pd.base(), "Nirvel"), "ayudante.log");
  auto opened = OpenLogIn(join(pd.base(), "Nirvel"), "ayudante.log");
  auto logger = opened.logger;
  logger->info("antes");
  opened.close();
  opened.close();  // a second call does nothing
  logger->info("despues");
  auto got = lines(readFile(path));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], ContainsRegex("msg=antes$"));
}

TEST(OpenLog, TheCloserClosesOnDestructionToo) {
  testing::ScopedProgramData pd;
  base::LoggerPtr logger;
  {
    auto opened = OpenLog("actualizacion.log");
    logger = opened.logger;
    logger->info("uno");
  }
  logger->info("dos");
  EXPECT_EQ(lines(readFile(join(join(pd.base(), "Nirvel"), "actualizacion.log"))).size(), 1u);
}

TEST(OpenLog, AppendsToAnExistingLog) {
  testing::ScopedProgramData pd;
  OpenLog("servicio.log").logger->info("primera");
  OpenLog("servicio.log").logger->info("segunda");
  auto got = lines(readFile(join(join(pd.base(), "Nirvel"), "servicio.log")));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_THAT(got[1], ContainsRegex("msg=segunda$"));
}

TEST(OpenLog, ALogAboveTheLimitStartsEmpty) {
  testing::ScopedProgramData pd;
  auto dir = SecureDataDir("Nirvel");
  ASSERT_TRUE(dir);
  std::string path = join(*dir, "servicio.log");
  std::ofstream(fs::path(path), std::ios::binary) << std::string(6 * 1000 * 1000, 'v');

  auto opened = OpenLog("servicio.log");
  opened.logger->info("nuevo");
  opened.close();
  auto got = lines(readFile(path));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], ContainsRegex("msg=nuevo$"));
}

TEST(OpenLog, ALogAtTheLimitIsKept) {
  testing::ScopedProgramData pd;
  auto dir = SecureDataDir("Nirvel");
  ASSERT_TRUE(dir);
  std::string path = join(*dir, "servicio.log");
  std::ofstream(fs::path(path), std::ios::binary) << std::string(kLogLimit, 'v');
  auto file = openLogFile(path, kLogLimit);
  ASSERT_TRUE(file) << file.error().text();
  ASSERT_TRUE(file->write("z\n"));
  file->close();
  EXPECT_EQ(fs::file_size(fs::path(path)), kLogLimit + 2);
}

TEST(OpenLog, AFolderOutsideTheBaseDiscards) {
  testing::ScopedProgramData pd;
  std::string outside = join(pd.root(), "Otra");
  auto opened = OpenLogIn(outside, "servicio.log");
  ASSERT_NE(opened.logger, nullptr);
  opened.logger->info("perdido");
  opened.close();
  EXPECT_FALSE(fs::exists(fs::path(outside)));
  EXPECT_FALSE(fs::exists(fs::path(pd.base())));
}

TEST(OpenLog, AFolderInPlaceOfTheLogDiscards) {
  testing::ScopedProgramData pd;
  auto dir = SecureDataDir("Nirvel");
  ASSERT_TRUE(dir);
  fs::create_directory(fs::path(join(*dir, "servicio.log")));
  auto opened = OpenLog("servicio.log");
  opened.logger->info("perdido");
  EXPECT_TRUE(fs::is_directory(fs::path(join(*dir, "servicio.log"))));
}

TEST(OpenLog, TwoProcessesMayHoldOneLog) {
  testing::ScopedProgramData pd;
  auto first = OpenLog("ayudante.log");
  auto second = OpenLog("ayudante.log");
  first.logger->info("uno");
  second.logger->info("dos");
  first.logger->info("tres");
  first.close();
  second.close();
  auto got = lines(readFile(join(join(pd.base(), "Nirvel"), "ayudante.log")));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_THAT(got[1], ContainsRegex("msg=dos$"));
  EXPECT_THAT(got[2], ContainsRegex("msg=tres$"));
}

// Helpers of several sessions append to one file at once; every record must stay whole.
TEST(OpenLog, ConcurrentWritersKeepWholeRecords) {
  if (testing::underWine()) {
    GTEST_SKIP() << "Wine no hace atómicas las escrituras de FILE_APPEND_DATA entre handles";
  }
  testing::ScopedProgramData pd;
  constexpr int kWriters = 4;
  constexpr int kRecords = 300;
  {
    std::vector<OpenedLog> logs;
    for (int w = 0; w < kWriters; ++w) logs.push_back(OpenLog("ayudante.log"));
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&logs, w] {
        std::string filler(200, static_cast<char>('a' + w));
        for (int i = 0; i < kRecords; ++i) {
          logs[w].logger->info("registro", {{"ayudante", w}, {"n", i}, {"relleno", filler}});
        }
      });
    }
  }
  auto got = lines(readFile(join(join(pd.base(), "Nirvel"), "ayudante.log")));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kWriters * kRecords));
  for (const std::string& l : got) {
    ASSERT_THAT(l, MatchesRegex("time=[^ ]+ level=INFO msg=registro ayudante=([0-9]) n=[0-9]+ "
                                "relleno=([a-d])+"));
    char writer = l[l.find("ayudante=") + 9];
    EXPECT_EQ(l.back(), static_cast<char>('a' + (writer - '0'))) << l;
  }
}

}  // namespace
}  // namespace tolvo::nirvel
