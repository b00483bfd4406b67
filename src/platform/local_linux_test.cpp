// The XInput 2 monitor on Xvfb, whose only input devices are the XTEST ones: every event the
// technician's input makes must reach the monitor and none may count as the local user.
#include <gtest/gtest.h>

#include <thread>

#include "base/succeeded_test.h"
#include "platform/x11.h"
#include "platform/xvfb_env_test.h"

namespace tolvo::platform {
namespace {

using namespace std::chrono_literals;

TEST(X11LocalInput, InjectedInputIsSeenButNeverCounts) {
  ASSERT_TRUE(testenv::Xvfb::get().ok());
  const std::string display = testenv::Xvfb::get().display();
  X11LocalInput local(base::discardLogger(), display);
  ASSERT_TRUE(local.waitReady(5s));
  EXPECT_FALSE(local.active(1h));

  auto x = openX11(base::discardLogger(), X11Options{display});
  ASSERT_TRUE(x.has_value());
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(base::succeeded(x->input->mouseMove(100 + i * 50, 100 + i * 40)));
  }
  EXPECT_TRUE(base::succeeded(x->input->mouseButton(0, true)));
  EXPECT_TRUE(base::succeeded(x->input->mouseButton(0, false)));
  EXPECT_TRUE(base::succeeded(x->input->key("KeyQ", true)));
  EXPECT_TRUE(base::succeeded(x->input->key("KeyQ", false)));
  EXPECT_TRUE(base::succeeded(x->input->wheel(0, 120)));

  for (int i = 0; i < 200 && local.injectedEvents() < 13; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(local.injectedEvents(), 13);  // 10 moves, 2 button presses (left, wheel), 1 key
  EXPECT_EQ(local.localEvents(), 0);
  EXPECT_FALSE(local.active(1h));
}

TEST(X11LocalInput, UnreachableDisplayGivesUpAndNeverCounts) {
  X11LocalInput none(base::discardLogger(), ":65000");
  EXPECT_FALSE(none.waitReady(5s));
  EXPECT_FALSE(none.active(1h));
}

}  // namespace
}  // namespace tolvo::platform
