#include "agent/backoff.h"

#include <gtest/gtest.h>

#include <vector>

#include "agent/backoff_table_test.h"

namespace tolvo::agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(BackoffTest, BaseDelayTableForFourteenShortSessions) {
  const std::vector<nanoseconds> want = testing::shortSessionDelays();
  for (int n = 1; n <= 14; ++n) {
    EXPECT_EQ(baseDelay(n), want[n - 1]) << "session " << n;
  }
  EXPECT_EQ(baseDelay(100), seconds(30));
}

TEST(BackoffTest, JitterIsAWholePercentage) {
  EXPECT_EQ(retryJitter(milliseconds(1600), 60), milliseconds(960));
  EXPECT_EQ(retryJitter(milliseconds(1600), 140), milliseconds(2240));
  EXPECT_EQ(retryJitter(seconds(30), 100), seconds(30));
}

TEST(BackoffTest, DefaultRandomStaysInsideJitterBounds) {
  auto random = defaultRandom();
  bool sawLow = false, sawHigh = false;
  for (int i = 0; i < 20000; ++i) {
    int p = random(60, 140);
    ASSERT_GE(p, 60);
    ASSERT_LE(p, 140);
    sawLow |= p == 60;
    sawHigh |= p == 140;
  }
  EXPECT_TRUE(sawLow && sawHigh) << "both ends of the range are drawn";
}

TEST(BackoffTest, ShortSessionsGrowAndALongSessionResets) {
  std::vector<std::pair<int, int>> draws;
  Backoff b([&](int lo, int hi) {
    draws.emplace_back(lo, hi);
    return 100;
  });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(b.next(seconds(2)), seconds(1));
  // Six short sessions in a row: the seventh try waits 1.6 s.
  EXPECT_EQ(b.next(seconds(60)), milliseconds(1600)) << "60 s still counts as short";
  EXPECT_EQ(b.shortSessions(), 6);
  EXPECT_EQ(b.next(seconds(61)), seconds(1));
  EXPECT_EQ(b.shortSessions(), 1);
  for (auto [lo, hi] : draws) {
    EXPECT_EQ(lo, 60);
    EXPECT_EQ(hi, 140);
  }
}

TEST(BackoffTest, JitterBoundsAroundTheSeventhTry) {
  for (int pct : {60, 140}) {
    Backoff b([pct](int, int) { return pct; });
    nanoseconds d{};
    for (int i = 0; i < 6; ++i) d = b.next(seconds(1));
    EXPECT_EQ(d, milliseconds(16 * pct));
  }
}

}  // namespace
}  // namespace tolvo::agent
