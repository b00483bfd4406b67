#include "platform/local_desktop.h"

#include <gtest/gtest.h>

#include "platform/fake_desktop.h"

namespace tolvo::platform {
namespace {

TEST(LocalDesktopWatchTest, OffTheDefaultDesktopAndMovesOnlyOnChange) {
  testing::FakeDesktops d;
  testing::FakeSystem sys(d);
  LocalDesktopWatch w;

  auto moved = w.check(sys);  // the first check always moves the hooks
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->name(), "Default");
  EXPECT_FALSE(w.offDefault());
  moved.reset();
  EXPECT_FALSE(w.check(sys));   // unchanged
  EXPECT_EQ(d.open.load(), 0);  // the handle of an unchanged check is closed

  d.set("Winlogon");  // secure desktop: the local user does not count there
  moved = w.check(sys);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->name(), "Winlogon");
  EXPECT_TRUE(w.offDefault());
  EXPECT_FALSE(w.check(sys));
  EXPECT_TRUE(w.offDefault());

  d.set(std::nullopt);  // cannot even be opened: treated as not the default desktop
  EXPECT_FALSE(w.check(sys));
  EXPECT_TRUE(w.offDefault());
  EXPECT_EQ(w.last(), "Winlogon");

  d.set("");  // a nameless desktop is not a move
  EXPECT_FALSE(w.check(sys));
  EXPECT_TRUE(w.offDefault());

  d.set("Default");  // back: the hooks move again
  moved = w.check(sys);
  ASSERT_TRUE(moved);
  EXPECT_FALSE(w.offDefault());
  EXPECT_EQ(w.last(), "Default");
}

}  // namespace
}  // namespace tolvo::platform
