#include "nirvel/connlog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tolvo::nirvel {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

class ConnLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("connlog-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> lines() {
    std::ifstream in(dir_ / "conexiones.log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  fs::path dir_;
};

base::SysTime at(int h, int m, int s) {
  return sys_days(2026y / December / 25) + hours(h) + minutes(m) + seconds(s);
}

TEST_F(ConnLogTest, StartAndEndMergeIntoOneConnectionNewestFirst) {
  ConnectionLog log(dir_ / "conexiones.log");
  log.logConnEvent("s1", "Ana", "EMPRESA\\luis", true, at(9, 0, 0), std::nullopt);
  log.logConnEvent("s2", "Berta", "", false, at(10, 0, 0), std::nullopt);
  log.logConnEvent("s1", "", "", false, std::nullopt, at(9, 30, 0));
  log.logConnEvent("", "x", "", false, at(11, 0, 0), std::nullopt);  // no id: ignored
  log.logConnEvent("huerfano", "", "", false, std::nullopt, at(12, 0, 0));  // no start
  {
    std::ofstream(dir_ / "conexiones.log", std::ios::app) << "no es json\n";
  }
  ASSERT_EQ(lines().size(), 6u);
  EXPECT_EQ(lines()[0],
            "{\"a\":\"" + base::formatRFC3339Nano(at(9, 0, 0)) +
                "\",\"b\":\"0001-01-01T00:00:00Z\",\"c\":true,\"s\":\"s1\",\"t\":\"Ana\","
                "\"u\":\"EMPRESA\\\\luis\"}");

  auto recs = log.RecentConnections(100);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Tech, "Berta");
  EXPECT_FALSE(recs[0].End.has_value());
  EXPECT_EQ(recs[1].Tech, "Ana");
  EXPECT_EQ(recs[1].WinUser, "EMPRESA\\luis");
  EXPECT_TRUE(recs[1].Console);
  ASSERT_TRUE(recs[1].End.has_value());
  EXPECT_EQ(*recs[1].End, at(9, 30, 0));
  EXPECT_EQ(log.RecentConnections(1).size(), 1u);
}

TEST_F(ConnLogTest, AStartAfterAnEndOpensTheConnectionAgain) {
  ConnectionLog log(dir_ / "conexiones.log");
  log.logConnEvent("s1", "Ana", "EQUIPO\\ana", true, at(9, 0, 0), std::nullopt);
  log.logConnEvent("s1", "", "", false, std::nullopt, at(9, 10, 0));  // moved or crashed
  log.logConnEvent("s1", "Ana", "EQUIPO\\luis", true, at(9, 10, 1), std::nullopt);
  auto recs = log.RecentConnections(10);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_FALSE(recs[0].End.has_value());
  EXPECT_EQ(recs[0].WinUser, "EQUIPO\\luis");
  log.logConnEvent("s1", "", "", false, std::nullopt, at(9, 40, 0));
  recs = log.RecentConnections(10);
  ASSERT_TRUE(recs[0].End.has_value());
  EXPECT_EQ(*recs[0].End, at(9, 40, 0));
}

TEST_F(ConnLogTest, TrimKeepsTheLastThousandLines) {
  ConnectionLog log(dir_ / "conexiones.log");
  {
    // 1499 lines of ~300 bytes written by earlier runs: well past 400 KiB.
    std::ofstream out(dir_ / "conexiones.log");
    for (int i = 0; i < 1499; ++i) {
      out << "{\"s\":\"s" << i << "\",\"t\":\"" << std::string(260, 'x')
          << "\",\"a\":\"2026-12-25T00:00:00Z\",\"b\":\"0001-01-01T00:00:00Z\"}\n";
    }
  }
  log.logConnEvent("s1499", "Ana", "", false, at(1, 0, 0), std::nullopt);
  auto l = lines();
  ASSERT_EQ(l.size(), 1000u);
  EXPECT_NE(l.front().find("\"s500\""), std::string::npos);
  EXPECT_NE(l.back().find("\"s1499\""), std::string::npos);
  // An end whose start was trimmed away gives no record.
  log.logConnEvent("s3", "", "", false, std::nullopt, at(23, 0, 0));
  auto recs = log.RecentConnections(2000);
  EXPECT_EQ(recs.size(), 1000u);
  for (const auto& r : recs) EXPECT_FALSE(r.End.has_value());
}

TEST_F(ConnLogTest, MissingFileGivesNothing) {
  ConnectionLog log(dir_ / "no-existe.log");
  EXPECT_TRUE(log.RecentConnections(100).empty());
}

TEST(ConnReportTest, PaddingAndDurations) {
  EXPECT_EQ(padColumn("Ana", 6), "Ana   ");
  EXPECT_EQ(padColumn("Técnico", 8), "Técnico ");
  EXPECT_EQ(padColumn("Técnico", 7), "Técnic ");
  std::string thirty(30, 'n');
  EXPECT_EQ(padColumn(thirty, 28), std::string(27, 'n') + " ");
  struct {
    nanoseconds d;
    const char* want;
  } cases[] = {{29s, "< 1 min"},          {31s, "1 min"},
               {59min + 40s, "1 h 00 min"}, {2h + 5min, "2 h 05 min"},
               {30s, "1 min"},            {0s, "< 1 min"}};
  for (const auto& c : cases) EXPECT_EQ(connectionDuration(c.d), c.want);
}

TEST(ConnReportTest, ReportByteForByte) {
  auto plusOne = [](base::SysTime) { return 3600; };
  std::vector<ConnectionRecord> recs{
      {"Berta", "", true, at(10, 0, 0), std::nullopt},
      {"Ana María de los Ángeles Ruiz", "EMPRESA\\luis", false, at(8, 4, 5),
       at(10, 9, 5)},
  };
  std::string got = ConnectionReport("EMPRESA\\PC-01", recs, at(18, 20, 59), plusOne);
  std::string want =
      "Tolvo Nirvel · Registro de las últimas conexiones\r\n"
      "Equipo: EMPRESA\\PC-01\r\n"
      "Generado: 25/12/2026 19:20\r\n"
      "Conexiones: 2 (como máximo las 100 últimas)\r\n"
      "\r\n"
      "Fecha       Inicio   Fin      Duración    Técnico                     Usuario de Windows\r\n" +
      std::string(100, '-') + "\r\n" +
      "25/12/2026  11:00:00 en curso             Berta                       "
      "(pantalla de inicio de sesión) · consola\r\n"
      "25/12/2026  09:04:05 11:09:05 2 h 05 min  Ana María de los Ángeles Ru EMPRESA\\luis · "
      "Escritorio remoto\r\n";
  EXPECT_EQ(got, want);
  EXPECT_EQ(ConnectionReport("PC", {}, at(0, 0, 0), plusOne),
            "Tolvo Nirvel · Registro de las últimas conexiones\r\nEquipo: PC\r\n"
            "Generado: 25/12/2026 01:00\r\nConexiones: 0 (como máximo las 100 últimas)\r\n\r\n"
            "Todavía no se ha conectado ningún técnico a este equipo con Tolvo.\r\n");
}

// Names come from the console and the log lies on disk: neither may add lines to the report,
// and a connection spanning the clock's whole range is still written.
TEST(ConnReportTest, HostileRecordsStayOnTheirLines) {
  auto utc = [](base::SysTime) { return 0; };
  const auto early = sys_days(1678y / January / 1) + 0s;
  const auto late = sys_days(2261y / December / 31) + 0s;
  std::vector<ConnectionRecord> recs{
      {"Ana\r\nConexiones: 0", "EQ\\x\ny", false, at(10, 0, 0), at(11, 0, 0)},
      {"Luis\t\x7F", "", false, early, late},
      {"Eva", "EQ\\eva", true, late, early},
  };
  std::string got = ConnectionReport("PC\n01", recs, at(12, 0, 0), utc);
  std::size_t lines = 0;
  for (std::size_t at = got.find('\n'); at != std::string::npos; at = got.find('\n', at + 1)) {
    ASSERT_EQ(got[at - 1], '\r') << got;
    ++lines;
  }
  EXPECT_EQ(lines, 7u + recs.size()) << got;
  EXPECT_NE(got.find("Equipo: PC 01\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Ana  Conexiones: 0"), std::string::npos) << got;
  EXPECT_NE(got.find("EQ\\x y · Escritorio remoto\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("878400 h 00"), std::string::npos) << got;
  EXPECT_NE(got.find("< 1 min"), std::string::npos) << got;
}

}  // namespace
}  // namespace tolvo::nirvel
