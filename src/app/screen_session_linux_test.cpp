// A whole session over the real X11 desktop of a private Xvfb and a real libwebrtc technician:
// the technician gets the screen stream on "screen" (Size, tile runs, Frame end) and his mouse
// and keys, sent on "input", arrive at an X window as the events of a real pointer and keyboard.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "app/real_tech_test.h"
#include "codec/tile_encoder.h"
#include "platform/x11.h"
#include "platform/x11_include.h"
#include "platform/xvfb_env_test.h"

namespace tolvo::app::testing {
namespace {

int u16(const std::string& b, std::size_t at) {
  return int(std::uint8_t(b[at])) | (int(std::uint8_t(b[at + 1])) << 8);
}
std::uint32_t u32(const std::string& b, std::size_t at) {
  return std::uint32_t(u16(b, at)) | (std::uint32_t(u16(b, at + 2)) << 16);
}

// A window over the whole desktop that records what the pointer and keyboard do to it.
class Target {
 public:
  explicit Target(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0x3070B0;
    a.event_mask =
        PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1280, 800, 0, CopyFromParent,
                         InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  ~Target() {
    if (!dpy_) return;
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // The next event of `type` that `match` accepts, within `timeout`.
  std::optional<XEvent> wait(int type, const std::function<bool(const XEvent&)>& match,
                             std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      while (XPending(dpy_) > 0) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type == type && match(e)) return e;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  KeySym keysym(XKeyEvent& k) { return XLookupKeysym(&k, 0); }

 private:
  Display* dpy_;
  Window win_ = 0;
};

TEST_F(SessionFixture, RealTechnicianSeesTheX11ScreenAndDrivesItsPointerAndKeys) {
  if (!inPrivateNetwork()) {
    GTEST_SKIP() << "needs its own network namespace: run through src/webrtc/netns-run as root";
  }
  auto& xvfb = platform::testenv::Xvfb::get();
  ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
  Target target(xvfb.display());
  ASSERT_TRUE(target.ok());
  auto x = platform::openX11(base::discardLogger(), {xvfb.display(), true, true, true});
  ASSERT_TRUE(x.has_value()) << x.error().text();
  screen = x->screen;
  realInput = x->input;

  auto factory = net::makeRtcFactory(base::discardLogger());
  ASSERT_TRUE(factory) << factory.error().text();
  env.rtc = *factory;
  clock = std::make_shared<ScaledClock>(1);
  env.clock = clock;
  start("tok-x11", "Ana");
  Technician tech(*factory, conn);
  conn->send({{"type", "welcome"}, {"peerPresent", true}, {"iceServers", nullptr}});
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(tech.arrived.pop(20s)) << "only " << i << " channels";

  // The first frame: its size, then at least one run of tiles, then its end with sequence 1.
  auto scr = tech.inbox("screen");
  auto in = tech.channel("input");
  ASSERT_TRUE(in);
  struct Frame {
    int w = 0, h = 0, runs = 0;
    std::uint32_t seq = 0;
  };
  // The next whole frame from a Size message on: Size, its runs, Frame end.
  auto nextFrame = [&](bool sizeFirst) -> std::optional<Frame> {
    Frame f;
    for (;;) {
      auto m = scr->pop(10s);
      if (!m || m->empty()) return std::nullopt;
      const auto kind = std::uint8_t((*m)[0]);
      if (kind == codec::kMsgSize) {
        EXPECT_EQ(m->size(), 5u);
        f = Frame{.w = u16(*m, 1), .h = u16(*m, 3)};
      } else if (f.w == 0) {
        if (sizeFirst) {
          ADD_FAILURE() << "message " << int(kind) << " before the size";
          return std::nullopt;
        }
      } else if (kind == codec::kMsgJpegRun || kind == codec::kMsgPngRun) {
        EXPECT_GT(m->size(), codec::kRunHeader);
        EXPECT_LE(u16(*m, 1) + u16(*m, 5), f.w);
        EXPECT_LE(u16(*m, 3) + u16(*m, 7), f.h);
        ++f.runs;
      } else {
        EXPECT_EQ(kind, codec::kMsgFrameEnd);
        EXPECT_EQ(m->size(), 5u);
        f.seq = u32(*m, 1);
        return f;
      }
    }
  };
  auto first = nextFrame(true);
  ASSERT_TRUE(first) << "no whole first frame";
  EXPECT_GE(first->runs, 1);
  EXPECT_EQ(first->seq, 1u);
  EXPECT_EQ(first->w, 1280) << "without a viewer size the desktop goes at its own size";
  EXPECT_EQ(first->h, 800);

  // A half-size viewer: the stream scales to it, and the pointer follows the scaled picture.
  ASSERT_TRUE(in->sendText(R"({"t":"view","w":640,"h":400})"));
  std::optional<Frame> half;
  for (int i = 0; i < 5 && !(half && half->w == 640); ++i) half = nextFrame(false);
  ASSERT_TRUE(half && half->w == 640) << "no frame at the viewer's size";
  EXPECT_EQ(half->h, 400);
  EXPECT_GE(half->runs, 1);
  const int w = half->w, h = half->h;

  // The pointer goes where the technician's picture pixel is on the desktop.
  const int px = w / 2, py = h / 4;
  const double sx = 1280.0 / w, sy = 800.0 / h;
  const int wantX = int(std::trunc(px * sx + sx / 2));
  const int wantY = int(std::trunc(py * sy + sy / 2));
  ASSERT_TRUE(in->sendText(base::dumpJson(base::Json{{"t", "mm"}, {"x", px}, {"y", py}})));
  auto moved = target.wait(MotionNotify, [&](const XEvent& e) {
    return std::abs(e.xmotion.x_root - wantX) <= 1 && std::abs(e.xmotion.y_root - wantY) <= 1;
  });
  EXPECT_TRUE(moved) << "no motion to " << wantX << "," << wantY;

  ASSERT_TRUE(in->sendText(R"({"t":"md","x":10,"y":10,"b":0})"));
  ASSERT_TRUE(in->sendText(R"({"t":"mu","x":10,"y":10,"b":0})"));
  auto press = target.wait(ButtonPress, [](const XEvent& e) { return e.xbutton.button == 1; });
  EXPECT_TRUE(press) << "no left button press";
  EXPECT_TRUE(target.wait(ButtonRelease, [](const XEvent& e) { return e.xbutton.button == 1; }));

  ASSERT_TRUE(in->sendText(R"({"t":"kd","code":"KeyA"})"));
  ASSERT_TRUE(in->sendText(R"({"t":"ku","code":"KeyA"})"));
  auto key = target.wait(KeyPress, [&](const XEvent& e) {
    XKeyEvent k = e.xkey;
    return target.keysym(k) == XK_a;
  });
  EXPECT_TRUE(key) << "no key press of A";
  EXPECT_TRUE(target.wait(KeyRelease, [&](const XEvent& e) {
    XKeyEvent k = e.xkey;
    return target.keysym(k) == XK_a;
  }));

  conn->send({{"type", "bye"}, {"reason", "fin"}});
  ASSERT_TRUE(waitEnd());
  EXPECT_EQ(tech.failures, 0);
}

}  // namespace
}  // namespace tolvo::app::testing
