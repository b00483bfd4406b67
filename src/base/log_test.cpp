#include "base/log.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"

namespace tolvo::base {
namespace {

using namespace std::chrono;

TEST(LogRecordTest, LineByteForByte) {
  // 2026-07-01T10:20:30.045Z shown at +02:00.
  SysTime t = sys_days(2026y / July / 1) + 10h + 20min + 30s + 45ms;
  std::vector<Attr> attrs{{"nombre", "PC de Ana"},
                          {"err", Error::wrap("fallo", Error("a=b \"c\""))},
                          {"sesion", 7},
                          {"usuario", "ana"},
                          {"vacio", ""},
                          {"ctl", "x\ty\n\x01"}};
  EXPECT_EQ(formatRecord(t, 7200, Level::Warn, "conectado con el servidor", attrs),
            "time=2026-07-01T12:20:30.045+02:00 level=WARN msg=\"conectado con el servidor\" "
            "nombre=\"PC de Ana\" err=\"fallo: a=b \\\"c\\\"\" sesion=7 usuario=ana vacio=\"\" "
            "ctl=\"x\\ty\\n\\x01\"\n");
}

TEST(LogRecordTest, OffsetsAndBareValues) {
  SysTime t = sys_days(2026y / January / 2) + 23h + 59min + 59s + 999ms;
  EXPECT_EQ(formatRecord(t, 3600, Level::Info, "arranque", {}),
            "time=2026-01-03T00:59:59.999+01:00 level=INFO msg=arranque\n");
  EXPECT_EQ(formatRecord(t, 0, Level::Error, "sesión", {}),
            "time=2026-01-02T23:59:59.999Z level=ERROR msg=sesión\n");
  EXPECT_EQ(formatRecord(t, -3 * 3600 - 1800, Level::Info, "x", {}),
            "time=2026-01-02T20:29:59.999-03:30 level=INFO msg=x\n");
}

TEST(LoggerTest, TextLoggerWritesOneSinkCallPerRecord) {
  std::vector<std::string> lines;
  SysTime fixed = sys_days(2026y / March / 3);
  auto log = textLogger([&](std::string_view l) { lines.emplace_back(l); },
                        [fixed] { return fixed; });
  log->info("uno", {{"k", 1}});
  log->logf("helper {} en sesión {}", "abc", 3);
  log->error("tres");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("level=INFO msg=uno k=1\n"), std::string::npos);
  EXPECT_NE(lines[1].find("msg=\"helper abc en sesión 3\"\n"), std::string::npos);
  EXPECT_NE(lines[2].find("level=ERROR msg=tres\n"), std::string::npos);
  EXPECT_EQ(lines[0].rfind("time=", 0), 0u);
  discardLogger()->info("nada");
}

}  // namespace
}  // namespace tolvo::base
