// The X11 screen against a real Xvfb: windows of known colours are drawn with Xlib and the
// captured pixels are compared exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/succeeded_test.h"
#include "platform/x11.h"
#include "platform/x11_include.h"
#include "platform/xvfb_env_test.h"

namespace tolvo::platform {
namespace {

using Rgb = std::array<std::uint8_t, 3>;

// A second client that paints: override-redirect windows appear at once, without a manager.
class Painter {
 public:
  Painter() : dpy_(XOpenDisplay(testenv::Xvfb::get().display().c_str())) {}
  ~Painter() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  Display* dpy() const { return dpy_; }

  Window fill(int x, int y, int w, int h, unsigned long rgb) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = rgb;  // TrueColor 24-bit: the pixel value is 0xRRGGBB
    Window win = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, w, h, 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(dpy_, win);
    XSync(dpy_, False);
    windows_.push_back(win);
    return win;
  }
  void clear() {
    for (Window w : windows_) XDestroyWindow(dpy_, w);
    windows_.clear();
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
  std::vector<Window> windows_;
};

// A 16 × 16 cursor of one colour (16-bit channels), hotspot (4, 2), shown over `win` while it
// lives.
class SolidCursor {
 public:
  SolidCursor(Display* d, Window win, unsigned short r, unsigned short g, unsigned short b)
      : d_(d), win_(win) {
    std::array<char, 32> bits;
    bits.fill(static_cast<char>(0xFF));
    Pixmap src = XCreateBitmapFromData(d, win, bits.data(), 16, 16);
    Pixmap mask = XCreateBitmapFromData(d, win, bits.data(), 16, 16);
    XColor fg{}, bg{};
    fg.red = r;
    fg.green = g;
    fg.blue = b;
    fg.flags = bg.flags = DoRed | DoGreen | DoBlue;
    cur_ = XCreatePixmapCursor(d, src, mask, &fg, &bg, 4, 2);
    XFreePixmap(d, src);
    XFreePixmap(d, mask);
    XDefineCursor(d, win, cur_);
  }
  ~SolidCursor() {
    XUndefineCursor(d_, win_);
    XFreeCursor(d_, cur_);
  }
  SolidCursor(const SolidCursor&) = delete;
  SolidCursor& operator=(const SolidCursor&) = delete;

 private:
  Display* d_;
  Window win_;
  Cursor cur_ = 0;
};

class X11ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testenv::Xvfb::get().ok()) << "Xvfb did not start";
    ASSERT_NE(painter_.dpy(), nullptr);
  }
  void TearDown() override { painter_.clear(); }

  X11Devices open(bool shm, bool cursor) {
    auto got = openX11(base::discardLogger(),
                       X11Options{testenv::Xvfb::get().display(), shm, cursor, true});
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().text());
    return got ? *got : X11Devices{};
  }

  // A screen with damage hints, and a reference without them that grabs everything each time.
  static auto hintedAndWhole(bool shm) {
    const std::string display = testenv::Xvfb::get().display();
    return std::pair{openX11(base::discardLogger(), X11Options{display, shm, true, true}),
                     openX11(base::discardLogger(), X11Options{display, shm, true, false})};
  }

  static Rgb px(const Image& img, int x, int y) {
    const auto* p = img.at(x, y);
    EXPECT_EQ(p[3], 255);
    return {p[0], p[1], p[2]};
  }

  Painter painter_;
};

TEST_F(X11ScreenTest, ColoursAndPositionsExactOnBothPaths) {
  painter_.fill(100, 50, 60, 40, 0xFF0000);
  painter_.fill(160, 50, 60, 40, 0x00FF00);
  painter_.fill(100, 90, 60, 40, 0x0000FF);
  painter_.fill(160, 90, 60, 40, 0x123456);
  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "MIT-SHM" : "GetImage");
    auto x = open(shm, false);
    ASSERT_TRUE(x.screen);
    auto img = x.screen->capture({90, 40, 230, 140});
    ASSERT_TRUE(img.has_value()) << img.error().text();
    EXPECT_EQ(x.screen->usingShm(), shm);
    ASSERT_EQ(img->w, 140);
    ASSERT_EQ(img->h, 100);
    ASSERT_EQ(img->pix.size(), 140u * 100 * 4);
    // Corners of each window and the pixels just outside them, in image coordinates.
    EXPECT_EQ(px(*img, 10, 10), (Rgb{255, 0, 0}));
    EXPECT_EQ(px(*img, 69, 49), (Rgb{255, 0, 0}));
    EXPECT_EQ(px(*img, 70, 10), (Rgb{0, 255, 0}));
    EXPECT_EQ(px(*img, 129, 49), (Rgb{0, 255, 0}));
    EXPECT_EQ(px(*img, 10, 50), (Rgb{0, 0, 255}));
    EXPECT_EQ(px(*img, 70, 50), (Rgb{0x12, 0x34, 0x56}));
    EXPECT_EQ(px(*img, 129, 89), (Rgb{0x12, 0x34, 0x56}));
    EXPECT_NE(px(*img, 9, 9), (Rgb{255, 0, 0}));  // root background
    EXPECT_NE(px(*img, 130, 90), (Rgb{0x12, 0x34, 0x56}));
    // The shared segment is converted in place: the next grab must convert fresh pixels, not
    // swap red and blue back in the old ones.
    for (int again = 0; again < 2; ++again) {
      auto next = x.screen->capture({90, 40, 230, 140});
      ASSERT_TRUE(next.has_value()) << next.error().text();
      EXPECT_EQ(px(*next, 10, 10), (Rgb{255, 0, 0}));
      EXPECT_EQ(px(*next, 70, 50), (Rgb{0x12, 0x34, 0x56}));
    }
  }
}

TEST_F(X11ScreenTest, ClipsToTheDesktopAndRefusesAreasOutsideIt) {
  painter_.fill(1200, 700, 80, 100, 0x00FF00);
  auto x = open(true, false);
  auto img = x.screen->capture({1200, 700, 1500, 1000});
  ASSERT_TRUE(img.has_value()) << img.error().text();
  EXPECT_EQ(img->w, 80);
  EXPECT_EQ(img->h, 100);
  EXPECT_EQ(px(*img, 79, 99), (Rgb{0, 255, 0}));

  for (Rect outside : {Rect{1280, 0, 1400, 100}, Rect{-50, -50, 0, 0}, Rect{10, 10, 10, 20}}) {
    auto bad = x.screen->capture(outside);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), "tamaño de pantalla no válido");
    EXPECT_TRUE(bad.error().is(kInvalidArea));
    EXPECT_FALSE(isTemporary(bad.error()));
  }
}

TEST_F(X11ScreenTest, SameSizeReusesTheBufferNewSizeFollows) {
  painter_.fill(0, 0, 64, 64, 0xFF0000);
  auto x = open(true, false);
  auto a = x.screen->capture({0, 0, 32, 32});
  ASSERT_TRUE(a.has_value());
  const auto* first = a->pix.data();
  auto b = x.screen->capture({16, 16, 48, 48});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->pix.data(), first);
  auto c = x.screen->capture({0, 0, 64, 32});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->w, 64);
  EXPECT_EQ(px(*c, 63, 31), (Rgb{255, 0, 0}));
  auto full = x.screen->capture({0, 0, 1280, 800});  // above a million pixels: parallel path
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(px(*full, 63, 63), (Rgb{255, 0, 0}));
  EXPECT_TRUE(x.screen->usingShm());
}

TEST_F(X11ScreenTest, CursorIsDrawnAtThePointerMinusHotspot) {
  Window win = painter_.fill(300, 300, 200, 200, 0xFF0000);
  // A 16 × 16 cursor, all foreground blue, hotspot (4, 2).
  Display* d = painter_.dpy();
  SolidCursor cursor(d, win, 0, 0, 0xFFFF);
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 400, 400);
  XSync(d, False);

  for (bool shm : {true, false}) {
    auto with = open(shm, true);
    auto img = with.screen->capture({350, 350, 450, 450});
    ASSERT_TRUE(img.has_value());
    // The cursor covers (396, 398)-(412, 414): image (46, 48)-(62, 64).
    EXPECT_EQ(px(*img, 46, 48), (Rgb{0, 0, 255}));
    EXPECT_EQ(px(*img, 61, 63), (Rgb{0, 0, 255}));
    EXPECT_EQ(px(*img, 45, 48), (Rgb{255, 0, 0}));
    EXPECT_EQ(px(*img, 62, 63), (Rgb{255, 0, 0}));
    EXPECT_EQ(px(*img, 46, 64), (Rgb{255, 0, 0}));

    auto without = open(shm, false);
    auto plain = without.screen->capture({350, 350, 450, 450});
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(px(*plain, 50, 50), (Rgb{255, 0, 0}));
  }
}

TEST_F(X11ScreenTest, MonitorsPrimaryFirstFromRandR) {
  auto x = open(true, false);
  const auto initial = x.screen->monitors();
  ASSERT_EQ(initial.size(), 1u);
  EXPECT_EQ(initial[0], (Monitor{0, 0, 1280, 800, true}));

  // Two monitors, the primary on the right: it still comes first.
  Display* d = painter_.dpy();
  Window root = DefaultRootWindow(d);
  auto add = [&](const char* name, int mx, bool primary) {
    XRRMonitorInfo* m = XRRAllocateMonitor(d, 0);
    m->name = XInternAtom(d, name, False);
    m->primary = primary;
    m->x = mx;
    m->y = 0;
    m->width = 640;
    m->height = 800;
    m->mwidth = 160;
    m->mheight = 200;
    XRRSetMonitor(d, root, m);
    XRRFreeMonitors(m);
  };
  add("TOLVO-IZQ", 0, false);
  add("TOLVO-DER", 640, true);
  XSync(d, False);
  const auto two = x.screen->monitors();
  XRRDeleteMonitor(d, root, XInternAtom(d, "TOLVO-IZQ", False));
  XRRDeleteMonitor(d, root, XInternAtom(d, "TOLVO-DER", False));
  XSync(d, False);

  ASSERT_GE(two.size(), 2u);
  EXPECT_EQ(two[0], (Monitor{640, 0, 640, 800, true}));
  EXPECT_NE(std::find(two.begin(), two.end(), Monitor{0, 0, 640, 800, false}), two.end());
  EXPECT_EQ(std::count_if(two.begin(), two.end(), [](auto& m) { return m.primary; }), 1);
  EXPECT_EQ(x.screen->monitors(), initial);
}

TEST_F(X11ScreenTest, DamageHintsCoverWhatWasDrawn) {
  Window win = painter_.fill(500, 100, 100, 100, 0x000000);
  auto x = open(true, false);
  ASSERT_TRUE(x.screen->capture({0, 0, 1280, 800}).has_value());
  EXPECT_FALSE(x.screen->lastChanges().has_value());  // nothing to compare the first one with

  ASSERT_TRUE(x.screen->capture({0, 0, 1280, 800}).has_value());
  auto quiet = x.screen->lastChanges();
  ASSERT_TRUE(quiet.has_value());

  Display* d = painter_.dpy();
  GC gc = XCreateGC(d, win, 0, nullptr);
  XSetForeground(d, gc, 0xFFFFFF);
  XFillRectangle(d, win, gc, 10, 20, 30, 40);
  XSync(d, False);
  XFreeGC(d, gc);
  auto img = x.screen->capture({0, 0, 1280, 800});
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(px(*img, 515, 130), (Rgb{255, 255, 255}));
  auto changed = x.screen->lastChanges();
  ASSERT_TRUE(changed.has_value());
  Rect all;
  for (const Rect& r : *changed) all = all.unite(r);
  EXPECT_EQ(all.intersect({510, 120, 540, 160}), (Rect{510, 120, 540, 160}));

  // Two quiet captures later the area is no longer reported.
  ASSERT_TRUE(x.screen->capture({0, 0, 1280, 800}).has_value());
  ASSERT_TRUE(x.screen->capture({0, 0, 1280, 800}).has_value());
  auto later = x.screen->lastChanges();
  ASSERT_TRUE(later.has_value());
  for (const Rect& r : *later) EXPECT_TRUE(r.intersect({510, 120, 540, 160}).empty());

  // Another area: nothing to compare with.
  ASSERT_TRUE(x.screen->capture({0, 0, 640, 400}).has_value());
  EXPECT_FALSE(x.screen->lastChanges().has_value());
}

// Captures that re-grab only what was drawn (and where the cursor was and is) must give the
// same picture as grabbing everything: a reference screen without damage tracking grabs the
// whole area every time.
TEST_F(X11ScreenTest, PartialCapturesMatchWholeOnesWithTheCursorMoving) {
  Window win = painter_.fill(0, 0, 1280, 800, 0x204060);
  Display* d = painter_.dpy();
  GC gc = XCreateGC(d, win, 0, nullptr);
  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "MIT-SHM" : "GetImage");
    auto [hinted, whole] = hintedAndWhole(shm);
    ASSERT_TRUE(hinted && whole);
    const Rect area{0, 0, 1280, 800};
    ASSERT_TRUE(hinted->screen->capture(area).has_value());
    EXPECT_FALSE(whole->screen->pending().has_value());  // no damage: unknown

    unsigned seed = 7;
    auto next = [&](unsigned n) {
      return (seed = seed * 1103515245u + 12345u) >> 8 & 0xFFFFFF % n;
    };
    for (int step = 0; step < 40; ++step) {
      SCOPED_TRACE(step);
      switch (step % 4) {
        case 0:  // a small drawing, as typing does
          XSetForeground(d, gc, next(0xFFFFFF));
          XFillRectangle(d, win, gc, int(next(1270)), int(next(790)), 9, 16);
          break;
        case 1:  // the pointer moves
          XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, int(next(1280)), int(next(800)));
          break;
        case 2:  // both
          XSetForeground(d, gc, next(0xFFFFFF));
          XFillRectangle(d, win, gc, int(next(1000)), int(next(600)), int(next(300)) + 1,
                         int(next(200)) + 1);
          XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, int(next(1280)), int(next(800)));
          break;
        case 3:  // nothing
          break;
      }
      XSync(d, False);
      const auto pending = hinted->screen->pending();
      ASSERT_TRUE(pending.has_value());
      if (step % 4 == 3) {
        EXPECT_FALSE(*pending);
      }
      if (step % 4 == 0) {
        EXPECT_TRUE(*pending);
      }
      auto a = hinted->screen->capture(area);
      ASSERT_TRUE(a.has_value());
      const std::vector<std::uint8_t> got(a->pix.begin(), a->pix.end());
      auto b = whole->screen->capture(area);
      ASSERT_TRUE(b.has_value());
      ASSERT_TRUE(std::equal(got.begin(), got.end(), b->pix.begin(), b->pix.end()));
      EXPECT_EQ(hinted->screen->pending(), std::optional<bool>(false));
    }
  }
  XFreeGC(d, gc);
}

// A capture left in the server's order is the same picture once converted, with the cursor
// drawn in and parts re-grabbed into it, also when captures in either order alternate.
TEST_F(X11ScreenTest, ServersOwnOrderIsTheSamePictureOnceConverted) {
  Window win = painter_.fill(0, 0, 640, 400, 0x204060);
  Display* d = painter_.dpy();
  // A blue cursor: drawn with red and blue swapped it would show on the reference as red.
  SolidCursor cursor(d, win, 0, 0x4000, 0xFFFF);
  GC gc = XCreateGC(d, win, 0, nullptr);
  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "MIT-SHM" : "GetImage");
    auto [hinted, whole] = hintedAndWhole(shm);
    ASSERT_TRUE(hinted && whole);
    const Rect area{0, 0, 640, 400};
    unsigned seed = 11;
    auto next = [&](unsigned n) { return ((seed = seed * 1103515245u + 12345u) >> 8) % n; };
    int unconverted = 0;
    // Orders per step: any order mostly, RGBA now and then, so parts land on both.
    for (int step = 0; step < 24; ++step) {
      SCOPED_TRACE(step);
      if (step % 3 != 2) {
        XSetForeground(d, gc, next(0xFFFFFF));
        XFillRectangle(d, win, gc, int(next(600)), int(next(380)), int(next(40)) + 1,
                       int(next(20)) + 1);
      }
      if (step % 2 == 0) {
        XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, int(next(640)), int(next(400)));
      }
      XSync(d, False);
      const bool any = step % 5 != 3;
      auto a = any ? hinted->screen->captureAnyOrder(area) : hinted->screen->capture(area);
      ASSERT_TRUE(a.has_value());
      if (!any) {
        EXPECT_FALSE(a->bgrx);
      }
      std::vector<std::uint8_t> got(a->pix.begin(), a->pix.end());
      if (a->bgrx) {
        ++unconverted;
        bgrxToRgba(got.data(), got.data(), got.size() / 4);
      }
      auto b = whole->screen->capture(area);
      ASSERT_TRUE(b.has_value());
      ASSERT_FALSE(b->bgrx);
      ASSERT_TRUE(std::equal(got.begin(), got.end(), b->pix.begin(), b->pix.end()));
    }
    // Through MIT-SHM the server's order is kept; a GetImage picture is converted anyway.
    EXPECT_EQ(unconverted > 0, shm);
  }
  XFreeGC(d, gc);
}

TEST(X11ScreenLost, ServerGoingAwayIsATemporaryFailureNotAnExit) {
  // A number of its own, far from the low ones that servers picking a free number take, so
  // that no other test's server lands on it while it is down.
  const std::string display = ":" + std::to_string(3000 + getpid() % 20000);
  testenv::Xvfb own(display);
  ASSERT_TRUE(own.ok()) << display;
  auto x = openX11(base::discardLogger(), X11Options{own.display()});
  ASSERT_TRUE(x.has_value()) << x.error().text();
  ASSERT_TRUE(x->screen->capture({0, 0, 100, 100}).has_value());
  own.stop();
  for (int i = 0; i < 3; ++i) {
    auto img = x->screen->capture({0, 0, 100, 100});
    ASSERT_FALSE(img.has_value());
    EXPECT_TRUE(isTemporary(img.error())) << img.error().text();
  }
  // Input on the lost display says it was dropped; input and monitors do nothing harmful.
  EXPECT_FALSE(x->input->mouseMove(10, 10));
  EXPECT_FALSE(x->input->key("KeyA", true));
  x->input->releaseAll();
  EXPECT_FALSE(x->screen->monitors().empty());
  EXPECT_FALSE(openX11(base::discardLogger(), X11Options{own.display()}).has_value());

  // A server back on the same display is found again by the next capture.
  testenv::Xvfb again(own.display());
  ASSERT_TRUE(again.ok());
  auto back = x->screen->capture({0, 0, 100, 100});
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->w, 100);
}

// A Full HD screen is above the size converted by parallel workers, which work in place in the
// shared segment: every band comes out right, and again on the next grab.
TEST(X11ScreenLarge, FullHdIsConvertedRightInEveryBand) {
  testenv::Xvfb own({}, "1920x1080x24");
  ASSERT_TRUE(own.ok());
  Display* dpy = XOpenDisplay(own.display().c_str());
  ASSERT_NE(dpy, nullptr);
  GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  // One horizontal stripe per eighth of the screen, each its own colour.
  auto stripe = [](int i) { return 0x102030ul + 0x1a0b05ul * static_cast<unsigned long>(i); };
  for (int i = 0; i < 8; ++i) {
    XSetForeground(dpy, gc, stripe(i));
    XFillRectangle(dpy, DefaultRootWindow(dpy), gc, 0, i * 135, 1920, 135);
  }
  XSync(dpy, False);
  auto x = openX11(base::discardLogger(), X11Options{own.display(), true, false, false});
  ASSERT_TRUE(x.has_value()) << x.error().text();
  for (int round = 0; round < 2; ++round) {
    auto img = x->screen->capture({0, 0, 1920, 1080});
    ASSERT_TRUE(img.has_value()) << img.error().text();
    ASSERT_TRUE(x->screen->usingShm());
    for (int i = 0; i < 8; ++i) {
      for (int y : {i * 135, i * 135 + 134}) {
        for (int xx : {0, 959, 1919}) {
          const unsigned long c = stripe(i);
          const auto* p = img->at(xx, y);
          ASSERT_EQ((Rgb{p[0], p[1], p[2]}),
                    (Rgb{std::uint8_t(c >> 16), std::uint8_t(c >> 8), std::uint8_t(c)}))
              << "stripe " << i << " at (" << xx << ", " << y << "), round " << round;
          ASSERT_EQ(p[3], 255);
        }
      }
    }
  }
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
}

// Capture failures are logged sparsely: the first of a run, every 300th, and a changed text.
TEST(X11ScreenLog, RepeatedFailuresAreLoggedSparsely) {
  ASSERT_TRUE(testenv::Xvfb::get().ok());
  std::vector<std::string> lines;
  std::mutex mu;
  auto log = base::textLogger([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  auto x = openX11(log, X11Options{testenv::Xvfb::get().display()});
  ASSERT_TRUE(x.has_value());
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(x->screen->capture({2000, 0, 2100, 10}).has_value());
  ASSERT_TRUE(x->screen->capture({0, 0, 10, 10}).has_value());
  std::vector<std::string> failures;
  bool recovered = false, checked = false;
  for (const auto& l : lines) {
    if (l.find("msg=captura ") != std::string::npos && l.find("level=WARN") != std::string::npos) {
      auto at = l.find("fallos=");
      failures.push_back(l.substr(at + 7, l.find(' ', at) - at - 7));
    }
    if (l.find("captura recuperada") != std::string::npos)
      recovered = l.find("fallos=1000") != std::string::npos;
    if (l.find("negra=") != std::string::npos) checked = true;
  }
  EXPECT_EQ(failures, (std::vector<std::string>{"1", "300", "600", "900"}));
  EXPECT_TRUE(recovered);
  EXPECT_TRUE(checked);
}

}  // namespace
}  // namespace tolvo::platform
