#include <windows.h>

#include <gtest/gtest.h>

#include "base/succeeded_test.h"
#include "platform/platform.h"

namespace tolvo::platform {
namespace {

TEST(WinNewHelperTest, ScreenInputAndLocalMonitorAreWired) {
  int sasCalls = 0;
  Platform p = newHelper(
      nullptr,
      [&] {
        ++sasCalls;
        return base::ok();
      },
      [] { return base::fail("no se pudo bloquear"); }, "C:\\descargas");
  // Every coordinate in physical pixels from here on.
  EXPECT_EQ(::GetAwarenessFromDpiAwarenessContext(::GetThreadDpiAwarenessContext()),
            DPI_AWARENESS_PER_MONITOR_AWARE);
  ASSERT_TRUE(p.screen);
  ASSERT_TRUE(p.input);
  ASSERT_TRUE(p.local);
  ASSERT_TRUE(p.selfDelete);
  EXPECT_TRUE(p.elevated);
  EXPECT_FALSE(p.safeMode);
  EXPECT_EQ(p.downloadsDir, std::filesystem::path("C:\\descargas"));

  const auto mons = p.screen->monitors();
  ASSERT_FALSE(mons.empty());
  auto img = p.screen->capture(mons.front().rect());
  ASSERT_TRUE(img.has_value()) << img.error().text();
  EXPECT_EQ(img->w, mons.front().w);

  EXPECT_TRUE(base::succeeded(p.input->mouseMove(10, 20)));
  ASSERT_NE(p.input->typer(), nullptr);
  EXPECT_TRUE(p.input->sas().has_value());
  EXPECT_EQ(sasCalls, 1);
  EXPECT_FALSE(p.input->lock().has_value());
}

}  // namespace
}  // namespace tolvo::platform
