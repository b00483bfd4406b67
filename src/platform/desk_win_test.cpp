#include "platform/desk_win.h"

#include <gtest/gtest.h>

#include "base/succeeded_test.h"
#include "platform/helper_desk.h"
#include "platform/input_win.h"
#include "platform/screen_win.h"

namespace tolvo::platform {
namespace {

TEST(WinDeskTest, DeskThreadAttachesToTheInputDesktop) {
  auto desk = newDeskThread(nullptr);
  const auto [name, gen, threadDesk] = desk->run([&] {
    return std::tuple{desk->follower().current(), desk->follower().generation(),
                      desktopName(::GetThreadDesktop(::GetCurrentThreadId()))};
  });
  EXPECT_EQ(name, "Default");
  EXPECT_EQ(gen, 1u);
  EXPECT_EQ(threadDesk, "Default");
  // Still the same desktop: no new generation.
  EXPECT_EQ(desk->run([&] { return desk->follower().generation(); }), 1u);

  win::Desktop input(::OpenInputDesktop(0, FALSE, GENERIC_ALL));
  ASSERT_TRUE(input);
  EXPECT_EQ(desktopName(input.get()), "Default");
}

TEST(WinDeskTest, HelperScreenAndInputWorkThroughTheDeskThread) {
  auto desk = newDeskThread(nullptr);
  HelperScreen screen(desk, std::make_unique<GdiScreen>(), nullptr);
  auto img = screen.capture({0, 0, 32, 32});
  ASSERT_TRUE(img.has_value()) << img.error().text();
  EXPECT_EQ(img->w, 32);
  EXPECT_FALSE(screen.capture({-500, -500, -100, -100}).has_value());
  EXPECT_FALSE(screen.monitors().empty());

  auto injector = std::make_shared<WinInput>(nullptr);
  HelperInput in(desk, injector, {}, {});
  EXPECT_TRUE(base::succeeded(in.mouseMove(77, 88)));
  POINT p{};
  ASSERT_TRUE(::GetCursorPos(&p));
  EXPECT_EQ(p.x, 77);
  EXPECT_EQ(p.y, 88);
  EXPECT_NE(in.typer(), nullptr);
}

}  // namespace
}  // namespace tolvo::platform
