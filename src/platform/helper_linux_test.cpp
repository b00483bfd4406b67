#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/platform.h"
#include "platform/xvfb_env_test.h"

namespace tolvo::platform {
namespace {

TEST(NewHelperLinux, X11ServicesPresentOthersAbsent) {
  ASSERT_TRUE(testenv::Xvfb::get().ok());
  setenv("DISPLAY", testenv::Xvfb::get().display().c_str(), 1);
  int sasCalls = 0;
  Platform p = newHelper(
      base::discardLogger(),
      [&] {
        ++sasCalls;
        return base::ok();
      },
      [] { return base::Status(base::fail("sin bloqueo")); }, "/tmp/descargas");
  ASSERT_TRUE(p.screen && p.input && p.local && p.selfDelete);
  ASSERT_NE(p.input->typer(), nullptr);
  const auto mons = p.screen->monitors();
  ASSERT_FALSE(mons.empty());
  EXPECT_TRUE(mons[0].primary);
  auto img = p.screen->capture(mons[0].rect());
  ASSERT_TRUE(img.has_value()) << img.error().text();
  EXPECT_EQ(img->w, 1280);
  EXPECT_TRUE(p.input->sas().has_value());
  EXPECT_EQ(sasCalls, 1);
  EXPECT_EQ(p.input->lock().error().text(), "sin bloqueo");
  EXPECT_EQ(p.downloadsDir, "/tmp/descargas");
  EXPECT_FALSE(p.osName.empty());
  EXPECT_FALSE(p.audio || p.fileRoots || p.clipboard || p.privacy);
  p.selfDelete();
}

}  // namespace
}  // namespace tolvo::platform
