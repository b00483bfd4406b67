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
    a.event_mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask |
                   KeyReleaseMask;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1280, 800, 0, CopyFromParent,
                         InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask,
                         &a);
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
  auto first = scr->pop(15s);
  ASSERT_TRUE(first) << "no screen message";
  ASSERT_EQ(first->size(), 5u);
  ASSERT_EQ(std::uint8_t((*first)[0]), codec::kMsgSize);
  const int w = u16(*first, 1);
  const int h = u16(*first, 3);
  ASSERT_GT(w, 0);
  ASSERT_LE(w, 1280);
  EXPECT_NEAR(double(h), w * 800.0 / 1280.0, 1.0) << "the desktop's shape is kept";
  int runs = 0;
  std::optional<std::uint32_t> seq;
  while (!seq) {
    auto m = scr->pop(10s);
    ASSERT_TRUE(m) << "the first frame did not end (" << runs << " runs)";
    ASSERT_FALSE(m->empty());
    const auto kind = std::uint8_t((*m)[0]);
    if (kind == codec::kMsgJpegRun || kind == codec::kMsgPngRun) {
      ASSERT_GT(m->size(), codec::kRunHeader);
      EXPECT_LE(u16(*m, 1) + u16(*m, 5), w);
      EXPECT_LE(u16(*m, 3) + u16(*m, 7), h);
      ++runs;
    } else {
      ASSERT_EQ(kind, codec::kMsgFrameEnd);
      ASSERT_EQ(m->size(), 5u);
      seq = u32(*m, 1);
    }
  }
  EXPECT_GE(runs, 1);
  EXPECT_EQ(*seq, 1u);

  // The pointer goes where the technician's picture pixel is on the desktop.
  auto in = tech.channel("input");
  ASSERT_TRUE(in);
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
