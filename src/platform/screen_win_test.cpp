#include "platform/screen_win.h"

#include <gtest/gtest.h>

#include "platform/test_window_win.h"

namespace tolvo::platform {
namespace {

using namespace std::chrono_literals;

struct Rgb {
  std::uint8_t r, g, b;
};

// Counts the pixels of `area` (image coordinates) that are not exactly `c` with alpha 255.
int countOther(const Image& img, Rect area, Rgb c) {
  int n = 0;
  for (int y = area.y0; y < area.y1; ++y) {
    for (int x = area.x0; x < area.x1; ++x) {
      const std::uint8_t* p = img.at(x, y);
      if (p[0] != c.r || p[1] != c.g || p[2] != c.b || p[3] != 255) ++n;
    }
  }
  return n;
}

// A solid window on top of everything, the cursor parked far from it.
class GdiScreenTest : public ::testing::Test {
 protected:
  static constexpr RECT kWin{200, 150, 520, 390};
  static constexpr Rgb kColour{200, 30, 90};

  void SetUp() override {
    win_ = std::make_unique<testing::TestWindow>(kWin, RGB(kColour.r, kColour.g, kColour.b));
    ASSERT_TRUE(win_->hwnd());
    ASSERT_TRUE(win_->focus());
    parkCursor(5, 5);
    ::RedrawWindow(win_->hwnd(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
    testing::pumpFor(200ms);
  }

  void parkCursor(int x, int y) {
    ::SetCursorPos(x, y);
    testing::pumpFor(50ms);
  }

  std::unique_ptr<testing::TestWindow> win_;
};

TEST_F(GdiScreenTest, WindowOfKnownColourComesBackExactly) {
  GdiScreen s;
  // Inside the window, and the whole screen (which takes the parallel colour conversion).
  const Rect inner{kWin.left + 10, kWin.top + 10, kWin.right - 10, kWin.bottom - 10};
  auto img = s.capture(inner);
  ASSERT_TRUE(img.has_value()) << img.error().text();
  EXPECT_EQ(img->w, inner.width());
  EXPECT_EQ(img->h, inner.height());
  EXPECT_EQ(countOther(*img, {0, 0, img->w, img->h}, kColour), 0);

  const Rect desk = virtualScreen();
  auto full = s.capture(desk);
  ASSERT_TRUE(full.has_value()) << full.error().text();
  ASSERT_EQ(full->w, desk.width());
  ASSERT_EQ(full->h, desk.height());
  ASSERT_GT(static_cast<long>(full->w) * full->h, 0xFFFFF);
  const Rect win{kWin.left - desk.x0, kWin.top - desk.y0, kWin.right - desk.x0,
                 kWin.bottom - desk.y0};
  EXPECT_EQ(countOther(*full, win, kColour), 0);
  // Just outside the window is not its colour (the desktop behind it).
  EXPECT_GT(countOther(*full, {win.x0 - 3, win.y0, win.x0, win.y1}, kColour), 0);
}

TEST_F(GdiScreenTest, CursorIsDrawnAtItsHotspot) {
  GdiScreen s;
  const Rect area{kWin.left, kWin.top, kWin.right, kWin.bottom};
  const POINT at{kWin.left + 100, kWin.top + 80};
  ::SetCursor(::LoadCursorW(nullptr, IDC_ARROW));
  parkCursor(at.x, at.y);
  ::SetCursor(::LoadCursorW(nullptr, IDC_ARROW));

  CURSORINFO ci{};
  ci.cbSize = sizeof(ci);
  ASSERT_TRUE(::GetCursorInfo(&ci));
  ASSERT_TRUE(ci.flags & CURSOR_SHOWING);
  ICONINFO ii{};
  ASSERT_TRUE(::GetIconInfo(ci.hCursor, &ii));
  win::Bitmap mask(ii.hbmMask), colour(ii.hbmColor);
  const int cx = ::GetSystemMetrics(SM_CXCURSOR), cy = ::GetSystemMetrics(SM_CYCURSOR);

  auto img = s.capture(area);
  ASSERT_TRUE(img.has_value()) << img.error().text();
  // The cursor's box starts at the position minus the hotspot.
  const int bx = at.x - static_cast<int>(ii.xHotspot) - area.x0;
  const int by = at.y - static_cast<int>(ii.yHotspot) - area.y0;
  const Rect box{bx, by, bx + cx, by + cy};
  EXPECT_GT(countOther(*img, box, kColour), 10);
  // Nothing else of the window changed.
  EXPECT_EQ(countOther(*img, {0, 0, img->w, img->h}, kColour), countOther(*img, box, kColour));

  parkCursor(5, 5);
  img = s.capture(area);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(countOther(*img, {0, 0, img->w, img->h}, kColour), 0);
}

TEST(GdiScreenAreaTest, AreasWithoutDesktopPixelsAreRefused) {
  const Rect d = virtualScreen();
  const Rect cases[] = {
      {d.x0 - 200, d.y0, d.x0, d.y0 + 100},          // left of the desktop
      {d.x0, d.y1, d.x0 + 100, d.y1 + 50},           // below
      {d.x1 + 1, d.y1 + 1, d.x1 + 99, d.y1 + 99},    // beyond the corner
      {d.x0 + 10, d.y0 + 10, d.x0 + 10, d.y0 + 60},  // no width
      {d.x0 + 50, d.y0 + 50, d.x0 + 20, d.y0 + 20},  // inverted
  };
  GdiScreen s;
  for (const Rect& r : cases) {
    auto img = s.capture(r);
    ASSERT_FALSE(img.has_value()) << r.x0 << "," << r.y0;
    EXPECT_TRUE(img.error().is(kInvalidArea));
    EXPECT_EQ(img.error().text(), "tamaño de pantalla no válido");
    EXPECT_FALSE(isTemporary(img.error()));
  }
  EXPECT_EQ(s.surfaceBuilds(), 0u);
}

TEST(GdiScreenAreaTest, AreaIsClippedToTheDesktop) {
  const Rect d = virtualScreen();
  GdiScreen s;
  auto img = s.capture({d.x0 - 100, d.y0 - 100, d.x0 + 50, d.y0 + 40});
  ASSERT_TRUE(img.has_value()) << img.error().text();
  EXPECT_EQ(img->w, 50);
  EXPECT_EQ(img->h, 40);
  img = s.capture({d.x1 - 30, d.y1 - 20, d.x1 + 500, d.y1 + 500});
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->w, 30);
  EXPECT_EQ(img->h, 20);
}

TEST(GdiScreenAreaTest, SameSizeReusesTheSurfaceOtherSizeRebuildsIt) {
  GdiScreen s;
  auto a = s.capture({0, 0, 64, 48});
  ASSERT_TRUE(a.has_value());
  const auto* pixels = a->pix.data();
  EXPECT_EQ(s.surfaceBuilds(), 1u);

  auto b = s.capture({100, 200, 164, 248});  // elsewhere, same size
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(s.surfaceBuilds(), 1u);
  EXPECT_EQ(b->pix.data(), pixels);  // the same buffer, nothing allocated

  auto c = s.capture({0, 0, 65, 48});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(s.surfaceBuilds(), 2u);
  EXPECT_EQ(c->w, 65);

  s.release();
  auto d = s.capture({0, 0, 65, 48});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(s.surfaceBuilds(), 3u);
}

TEST(DisplayTest, MonitorsCoverTheVirtualScreenPrimaryFirst) {
  const auto list = monitors();
  ASSERT_FALSE(list.empty());
  EXPECT_TRUE(list.front().primary);
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_FALSE(list[i].primary);
  EXPECT_EQ(boundingRect(list), virtualScreen());
  const Size primary = screenSize();
  EXPECT_EQ(list.front().w, primary.w);
  EXPECT_EQ(list.front().h, primary.h);
  // The Wine test display.
  EXPECT_EQ(virtualScreen(), (Rect{0, 0, 1280, 1024}));
  GdiScreen s;
  EXPECT_EQ(s.monitors(), list);
}

}  // namespace
}  // namespace tolvo::platform
