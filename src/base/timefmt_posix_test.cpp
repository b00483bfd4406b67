#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/timefmt.h"

namespace tolvo::base {
namespace {

using namespace std::chrono;

TEST(LocalOffsetTest, FollowsTheZoneAndSummerTime) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  EXPECT_EQ(localOffsetSeconds(sys_days(2026y / January / 15)), 3600);
  EXPECT_EQ(localOffsetSeconds(sys_days(2026y / July / 15)), 7200);
  EXPECT_EQ(formatLogTime(sys_days(2026y / July / 15) + 1ms), "2026-07-15T02:00:00.001+02:00");
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace tolvo::base
