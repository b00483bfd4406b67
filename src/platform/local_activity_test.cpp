#include "platform/local_activity.h"

#include <gtest/gtest.h>

namespace tolvo::platform {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kSec = 1'000'000'000;

InputRecord move(int x, int y, std::int64_t t, bool injected = false) {
  return {InputKind::Motion, injected, x, y, t};
}

TEST(LocalActivity, JitterNeverCountsFourPixelsDo) {
  LocalActivity a;
  a.record(move(100, 100, 1 * kSec));  // the first position is only the reference
  for (auto [dx, dy] : {std::pair{1, 0}, {2, 2}, {-3, 3}, {0, -3}, {3, -1}}) {
    a.record(move(100 + dx, 100 + dy, 2 * kSec));
  }
  EXPECT_EQ(a.lastInput(), 0);
  EXPECT_FALSE(a.active(10s, 3 * kSec));
  a.record(move(104, 100, 4 * kSec));
  EXPECT_EQ(a.lastInput(), 4 * kSec);
  // The reference moved with the counted move: 2 pixels from there is jitter again.
  a.record(move(106, 100, 5 * kSec));
  EXPECT_EQ(a.lastInput(), 4 * kSec);
  a.record(move(102, 96, 6 * kSec));  // 4 pixels in y from the new reference
  EXPECT_EQ(a.lastInput(), 6 * kSec);
}

TEST(LocalActivity, InjectedInputNeverCounts) {
  LocalActivity a;
  a.record(move(0, 0, 1 * kSec, true));
  a.record(move(500, 500, 2 * kSec, true));
  a.record({InputKind::Key, true, 0, 0, 3 * kSec});
  a.record({InputKind::Button, true, 0, 0, 4 * kSec});
  EXPECT_EQ(a.lastInput(), 0);
  // An injected move does not become the reference point either.
  a.record(move(10, 10, 5 * kSec));
  a.record(move(12, 12, 6 * kSec));
  EXPECT_EQ(a.lastInput(), 0);
}

TEST(LocalActivity, KeysAndButtonsCountAtOnceWithinTheWindow) {
  LocalActivity a;
  a.record({InputKind::Key, false, 0, 0, 10 * kSec});
  EXPECT_TRUE(a.active(5s, 14 * kSec));
  EXPECT_FALSE(a.active(5s, 15 * kSec));
  a.record({InputKind::Button, false, 0, 0, 20 * kSec});
  EXPECT_TRUE(a.active(1s, 20 * kSec + 1));
  EXPECT_FALSE(LocalActivity{}.active(1000s, 1));
}

TEST(LocalActivity, XTestDevicesAreInjected) {
  EXPECT_TRUE(isInjectedDevice("Virtual core XTEST pointer"));
  EXPECT_TRUE(isInjectedDevice("Tolvo XTEST keyboard"));
  EXPECT_FALSE(isInjectedDevice("Logitech USB Optical Mouse"));
  EXPECT_FALSE(isInjectedDevice("AT Translated Set 2 keyboard"));
}

}  // namespace
}  // namespace tolvo::platform
