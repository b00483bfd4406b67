// The shared screen and the stream over the real X11 screen of a private Xvfb: windows of known
// colours are captured, scaled and encoded, and the scaled pixels checked exactly.
#include <gtest/gtest.h>

#include <vector>

#include "stream/monitors.h"
#include "stream/shared_screen.h"
#include "stream/stream.h"
#include "stream/stream_fakes.h"
#include "platform/x11.h"
#include "platform/x11_include.h"
#include "platform/xvfb_env_test.h"

namespace tolvo::stream {
namespace {

class Painter {
 public:
  Painter() : dpy_(XOpenDisplay(platform::testenv::Xvfb::get().display().c_str())) {}
  ~Painter() {
    if (!dpy_) return;
    for (Window w : windows_) XDestroyWindow(dpy_, w);
    XCloseDisplay(dpy_);
  }
  Display* dpy() const { return dpy_; }
  void fill(int x, int y, int w, int h, unsigned long rgb) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = rgb;
    Window win = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, w, h, 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(dpy_, win);
    XSync(dpy_, False);
    windows_.push_back(win);
  }

 private:
  Display* dpy_;
  std::vector<Window> windows_;
};

using Rgb = std::array<int, 4>;
Rgb px(const platform::Image& img, int x, int y) {
  const auto* p = img.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}

TEST(SharedScreenX11, CapturesAndScalesTheRealDesktop) {
  ASSERT_TRUE(platform::testenv::Xvfb::get().ok()) << "Xvfb did not start";
  Painter painter;
  ASSERT_NE(painter.dpy(), nullptr);
  painter.fill(0, 0, 1280, 800, 0xFFFFFF);
  painter.fill(101, 50, 60, 40, 0xFF0000);  // starts on an odd column: its edge is averaged
  painter.fill(400, 300, 80, 80, 0x204060);

  auto x = platform::openX11(base::discardLogger(),
                             {platform::testenv::Xvfb::get().display(), true, false, true});
  ASSERT_TRUE(x.has_value()) << x.error().text();
  auto shared = std::make_shared<SharedScreen>(x->screen, 4);
  const auto mons = shared->monitors();
  ASSERT_FALSE(mons.empty());
  EXPECT_EQ(mons[0].rect(), (platform::Rect{0, 0, 1280, 800}));

  Frame buf;
  auto img = shared->captureInto(buf, mons[0].rect(), 640, 400);
  ASSERT_TRUE(img.has_value()) << img.error().text();
  ASSERT_EQ(img->w, 640);
  ASSERT_EQ(img->h, 400);
  EXPECT_EQ(px(*img, 10, 10), (Rgb{255, 255, 255, 255}));
  // Column 50 holds source columns 100 (white) and 101 (red): (510 + 2) / 4 = 128 for G and B.
  EXPECT_EQ(px(*img, 50, 30), (Rgb{255, 128, 128, 255}));
  EXPECT_EQ(px(*img, 51, 30), (Rgb{255, 0, 0, 255}));
  EXPECT_EQ(px(*img, 200, 150), (Rgb{0x20, 0x40, 0x60, 255}));
  EXPECT_EQ(px(*img, 239, 189), (Rgb{0x20, 0x40, 0x60, 255}));
  EXPECT_EQ(px(*img, 240, 190), (Rgb{255, 255, 255, 255}));

  // A stream over it sends the scaled size and maps frame pixels back onto the desktop.
  StreamLinks links;
  links.screen = shared;
  auto clock = std::make_shared<testing::FakeClock>();
  links.clock = clock;
  PeerStream peer(std::move(links));
  peer.setView(640, 400);
  testing::FakeSink sink;
  sink.keepBytes = true;
  StreamLoop loop(peer, sink);
  clock->advance(loop.nextTick() - clock->now());
  ASSERT_TRUE(loop.tick());
  ASSERT_FALSE(sink.sent.empty());
  EXPECT_EQ(sink.sent[0].bytes, (std::vector<std::uint8_t>{1, 0x80, 0x02, 0x90, 0x01}));
  EXPECT_EQ(sink.count(codec::kMsgFrameEnd), 1);
  EXPECT_EQ(toDesktop(peer.monitors().mapping(), 200, 150), std::make_pair(401, 301));
}

}  // namespace
}  // namespace tolvo::stream
