#include "base/timefmt.h"

#include <gtest/gtest.h>

namespace tolvo::base {
namespace {

using namespace std::chrono;

TEST(TimeFormatTest, NanoFormDropsTrailingZeros) {
  SysTime base = sys_days(2026y / December / 31) + 5h + 6min + 7s;
  struct Case {
    nanoseconds frac;
    int offset;
    const char* want;
  } cases[] = {
      {0ns, 0, "2026-12-31T05:06:07Z"},
      {500ms, 3600, "2026-12-31T06:06:07.5+01:00"},
      {123456789ns, -5 * 3600 - 1800, "2026-12-30T23:36:07.123456789-05:30"},
      {120us, 0, "2026-12-31T05:06:07.00012Z"},
  };
  for (const auto& c : cases) {
    SysTime t = base + duration_cast<SysTime::duration>(c.frac);
    EXPECT_EQ(formatRFC3339Nano(t, c.offset), c.want);
    auto back = parseRFC3339(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ(**back, t) << c.want;
  }
}

TEST(TimeFormatTest, ZeroTimeIsNoTime) {
  EXPECT_EQ(formatRFC3339Nano(std::nullopt), "0001-01-01T00:00:00Z");
  auto z = parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(z.has_value());
  EXPECT_FALSE(z->has_value());
}

TEST(TimeFormatTest, BadTextsAreErrors) {
  for (const char* s : {"", "2026-13-01T00:00:00Z", "2026-01-01T00:00:00", "2026-01-01 x",
                        "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00+0100",
                        // Beyond what the clock holds; the second one came from fuzzing.
                        "9999-12-31T23:59:59Z", "0026-06-01T11:30:00.5+01:00",
                        "1677-01-01T00:00:00Z", "2263-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parseRFC3339(s).has_value()) << s;
  }
  for (const char* s : {"1678-01-01T00:00:00Z", "2261-12-31T23:59:59.999999999Z"}) {
    auto t = parseRFC3339(s);
    ASSERT_TRUE(t.has_value() && t->has_value()) << s;
    EXPECT_EQ(formatRFC3339Nano(**t, 0), s);
  }
}

}  // namespace
}  // namespace tolvo::base
