// XTest injection against a real Xvfb: a full-screen test window with the focus records what
// arrives, as any program would see it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/succeeded_test.h"
#include "platform/x11.h"
#include "platform/x11_include.h"
#include "platform/x11_input.h"
#include "platform/xvfb_env_test.h"

namespace tolvo::platform {
namespace {

using namespace std::chrono_literals;

class Receiver {
 public:
  Receiver() : dpy_(XOpenDisplay(testenv::Xvfb::get().display().c_str())) {
    if (!dpy_) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask =
        ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | PointerMotionMask;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1280, 800, 0, CopyFromParent,
                         InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    drain();
  }
  ~Receiver() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  Display* dpy() const { return dpy_; }

  // The events of the given types that arrive within a short wait (the keyboard mapping is
  // refreshed on the way, as toolkits do).
  std::vector<XEvent> take(std::initializer_list<int> types, std::size_t atLeast,
                           std::chrono::milliseconds wait = 1000ms) {
    std::vector<XEvent> out;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      XSync(dpy_, False);
      while (XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
        for (int t : types) {
          if (ev.type == t) out.push_back(ev);
        }
      }
      if (out.size() >= atLeast && atLeast > 0) break;
      std::this_thread::sleep_for(10ms);
    }
    return out;
  }
  void drain() { take({}, 0, 50ms); }

 private:
  Display* dpy_;
  Window win_ = 0;
};

class X11InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testenv::Xvfb::get().ok());
    ASSERT_NE(rx_.dpy(), nullptr);
    auto got = openX11(base::discardLogger(), X11Options{testenv::Xvfb::get().display()});
    ASSERT_TRUE(got.has_value()) << got.error().text();
    x_ = *got;
  }
  void TearDown() override {
    if (x_.input) x_.input->releaseAll();
  }

  Receiver rx_;
  X11Devices x_;
};

TEST_F(X11InputTest, ClicksLandAtTheMappedPoint) {
  EXPECT_TRUE(base::succeeded(x_.input->mouseMove(300, 200)));
  EXPECT_TRUE(base::succeeded(x_.input->mouseButton(0, true)));
  EXPECT_TRUE(base::succeeded(x_.input->mouseButton(0, false)));
  EXPECT_TRUE(base::succeeded(x_.input->mouseMove(5000, -40)));  // beyond the desktop: its edge
  EXPECT_TRUE(base::succeeded(x_.input->mouseButton(2, true)));
  EXPECT_TRUE(base::succeeded(x_.input->mouseButton(2, false)));
  EXPECT_TRUE(base::succeeded(x_.input->mouseButton(1, true)));
  EXPECT_TRUE(base::succeeded(x_.input->mouseButton(1, false)));
  EXPECT_TRUE(base::succeeded(x_.input->mouseButton(3, true)));  // not a button the technician has
  auto ev = rx_.take({ButtonPress, ButtonRelease}, 6);
  ASSERT_EQ(ev.size(), 6u);
  const struct {
    int type;
    unsigned button;
    int x, y;
  } want[] = {{ButtonPress, 1, 300, 200}, {ButtonRelease, 1, 300, 200},
              {ButtonPress, 3, 1279, 0},  {ButtonRelease, 3, 1279, 0},
              {ButtonPress, 2, 1279, 0},  {ButtonRelease, 2, 1279, 0}};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(ev[i].type, want[i].type) << i;
    EXPECT_EQ(ev[i].xbutton.button, want[i].button) << i;
    EXPECT_EQ(ev[i].xbutton.x, want[i].x) << i;
    EXPECT_EQ(ev[i].xbutton.y, want[i].y) << i;
  }
}

TEST_F(X11InputTest, WheelIsOneButtonClickPerNotch) {
  EXPECT_TRUE(base::succeeded(x_.input->wheel(0, 240)));   // two notches down
  EXPECT_TRUE(base::succeeded(x_.input->wheel(0, -120)));  // one up
  EXPECT_TRUE(base::succeeded(x_.input->wheel(60, 0)));    // half a notch: nothing yet
  EXPECT_TRUE(base::succeeded(x_.input->wheel(60, 0)));    // ... now one to the right
  EXPECT_TRUE(base::succeeded(x_.input->wheel(-130, 0)));  // one to the left, 10 kept
  auto ev = rx_.take({ButtonPress}, 5);
  std::vector<unsigned> buttons;
  for (auto& e : ev) buttons.push_back(e.xbutton.button);
  EXPECT_EQ(buttons, (std::vector<unsigned>{5, 5, 4, 7, 6}));
}

TEST_F(X11InputTest, KeysByPhysicalNameAndReleaseAll) {
  EXPECT_TRUE(base::succeeded(x_.input->key("KeyA", true)));
  EXPECT_TRUE(base::succeeded(x_.input->key("KeyA", false)));
  EXPECT_TRUE(base::succeeded(
      x_.input->key("Pause", true)));  // not in the table: nothing, and nothing to release later
  EXPECT_TRUE(base::succeeded(x_.input->key("ShiftLeft", true)));
  EXPECT_TRUE(base::succeeded(x_.input->key("ArrowUp", true)));
  EXPECT_TRUE(base::succeeded(x_.input->mouseButton(0, true)));
  auto before = rx_.take({KeyPress, KeyRelease, ButtonPress}, 5);
  ASSERT_EQ(before.size(), 5u);
  EXPECT_EQ(before[0].xkey.keycode, 38u);
  EXPECT_EQ(before[1].type, KeyRelease);
  EXPECT_EQ(before[2].xkey.keycode, 50u);
  EXPECT_EQ(before[3].xkey.keycode, 111u);

  x_.input->releaseAll();
  auto released = rx_.take({KeyRelease, ButtonRelease}, 3);
  ASSERT_EQ(released.size(), 3u);
  std::vector<unsigned> keys;
  int buttonsUp = 0;
  for (auto& e : released) {
    if (e.type == KeyRelease) keys.push_back(e.xkey.keycode);
    if (e.type == ButtonRelease && e.xbutton.button == 1) ++buttonsUp;
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<unsigned>{50, 111}));
  EXPECT_EQ(buttonsUp, 1);

  Window r, c;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(rx_.dpy(), DefaultRootWindow(rx_.dpy()), &r, &c, &rx, &ry, &wx, &wy, &mask);
  EXPECT_EQ(mask & (ShiftMask | Button1Mask), 0u);

  x_.input->releaseAll();
  EXPECT_TRUE(rx_.take({KeyRelease, ButtonRelease}, 1, 200ms).empty());
}

// The text a program gets for one key press.
std::string lookup(XEvent& ev, KeySym* sym) {
  char buf[16] = {};
  const int n = XLookupString(&ev.xkey, buf, sizeof buf, sym, nullptr);
  return std::string(buf, n > 0 ? n : 0);
}

TEST_F(X11InputTest, TypeRuneUsesTheLayoutWithShift) {
  ASSERT_NE(x_.input->typer(), nullptr);
  EXPECT_TRUE(base::succeeded(x_.input->typer()->typeRune(U'A')));
  EXPECT_TRUE(base::succeeded(x_.input->typer()->typeRune(U'b')));
  EXPECT_TRUE(base::succeeded(x_.input->typer()->typeRune(U'\n')));
  EXPECT_TRUE(base::succeeded(x_.input->typer()->typeRune(U'\r')));  // nothing
  auto ev = rx_.take({KeyPress}, 4);
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].xkey.keycode, 50u);  // Shift_L first
  KeySym sym = 0;
  EXPECT_EQ(lookup(ev[1], &sym), "A");
  EXPECT_EQ(ev[1].xkey.keycode, 38u);
  EXPECT_EQ(lookup(ev[2], &sym), "b");
  EXPECT_EQ(ev[3].xkey.keycode, 36u);  // Enter
}

TEST_F(X11InputTest, CapsLockOnTurnsTheShiftAround) {
  EXPECT_TRUE(base::succeeded(x_.input->key("CapsLock", true)));
  EXPECT_TRUE(base::succeeded(x_.input->key("CapsLock", false)));
  rx_.drain();
  EXPECT_TRUE(base::succeeded(x_.input->typer()->typeRune(U'a')));
  EXPECT_TRUE(base::succeeded(x_.input->typer()->typeRune(U'A')));
  auto ev = rx_.take({KeyPress}, 3);
  EXPECT_TRUE(base::succeeded(x_.input->key("CapsLock", true)));
  EXPECT_TRUE(base::succeeded(x_.input->key("CapsLock", false)));
  ASSERT_EQ(ev.size(), 3u);
  KeySym sym = 0;
  EXPECT_EQ(ev[0].xkey.keycode, 50u);  // Shift, so that Caps Lock gives lower case
  EXPECT_EQ(lookup(ev[1], &sym), "a");
  EXPECT_EQ(lookup(ev[2], &sym), "A");  // no Shift: Caps Lock makes it upper case
  EXPECT_EQ(ev[2].xkey.state & ShiftMask, 0u);
}

TEST_F(X11InputTest, CharactersMissingFromTheLayoutBorrowASpareKeyUntilReleaseAll) {
  const auto spares = x_.input->spareKeycodes();
  ASSERT_FALSE(spares.empty());
  EXPECT_TRUE(base::succeeded(x_.input->typer()->typeRune(U'ñ')));
  EXPECT_TRUE(base::succeeded(x_.input->typer()->typeRune(U'€')));
  EXPECT_TRUE(base::succeeded(x_.input->typer()->typeRune(U'😀')));
  EXPECT_TRUE(base::succeeded(x_.input->typer()->typeRune(U'ñ')));  // the same borrowed key again
  auto ev = rx_.take({KeyPress}, 4);
  ASSERT_EQ(ev.size(), 4u);
  KeySym sym = 0;
  EXPECT_EQ(lookup(ev[0], &sym), "\xF1");  // Latin-1 ñ
  EXPECT_EQ(sym, static_cast<KeySym>(XK_ntilde));
  lookup(ev[1], &sym);
  EXPECT_EQ(sym, static_cast<KeySym>(XK_EuroSign));
  lookup(ev[2], &sym);
  EXPECT_EQ(sym, static_cast<KeySym>(0x0101F600));
  EXPECT_EQ(ev[3].xkey.keycode, ev[0].xkey.keycode);
  for (auto& e : ev) {
    EXPECT_NE(std::find(spares.begin(), spares.end(), static_cast<int>(e.xkey.keycode)),
              spares.end());
  }

  x_.input->releaseAll();
  XSync(rx_.dpy(), False);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(rx_.dpy(), ev[0].xkey.keycode, 1, &per);
  ASSERT_NE(map, nullptr);
  for (int i = 0; i < per; ++i) EXPECT_EQ(map[i], static_cast<KeySym>(NoSymbol)) << i;
  XFree(map);
}

TEST_F(X11InputTest, ThirdLevelCharactersPressAltGr) {
  Display* d = rx_.dpy();
  const KeyCode lvl3 = XKeysymToKeycode(d, XK_ISO_Level3_Shift);
  if (!lvl3) GTEST_SKIP() << "no ISO_Level3_Shift in this keymap";
  // Put the euro sign on the third level of "e", as Spanish and many other layouts have it.
  int per = 0;
  KeySym* old = XGetKeyboardMapping(d, 26, 1, &per);
  std::vector<KeySym> saved(old, old + per);
  XFree(old);
  KeySym es[6] = {XK_e, XK_E, XK_e, XK_E, XK_EuroSign, XK_cent};
  XChangeKeyboardMapping(d, 26, 6, es, 1);
  XSync(d, False);
  rx_.drain();

  EXPECT_TRUE(base::succeeded(x_.input->typer()->typeRune(U'€')));
  auto ev = rx_.take({KeyPress}, 2);
  XChangeKeyboardMapping(d, 26, per, saved.data(), 1);
  XSync(d, False);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].xkey.keycode, lvl3);
  EXPECT_EQ(ev[1].xkey.keycode, 26u);
}

// Streams, the input handler and the typing queue call from their own threads; the one display
// connection must only ever be used from the desk thread.
TEST_F(X11InputTest, CallsFromManyThreadsShareOneConnectionSafely) {
  std::vector<std::jthread> callers;
  std::atomic<int> captured{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        if (x_.screen->capture({t * 100, 0, t * 100 + 200, 150})) ++captured;
        (void)x_.screen->monitors();
      }
    });
    callers.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(base::succeeded(x_.input->mouseMove(t * 10 + i, i)));
        EXPECT_TRUE(base::succeeded(x_.input->key("KeyZ", i % 2 == 0)));
        EXPECT_TRUE(base::succeeded(x_.input->typer()->typeRune(U'x')));
      }
    });
  }
  callers.clear();
  EXPECT_EQ(captured.load(), 400);
  x_.input->releaseAll();
  EXPECT_GE(rx_.take({KeyPress}, 400).size(), 400u);
}

TEST(X11Keysyms, LatinOneLegacyAndUnicode) {
  EXPECT_EQ(x11::keysymsFor(U'a'), (std::vector<unsigned long>{'a'}));
  EXPECT_EQ(x11::keysymsFor(U'ñ'), (std::vector<unsigned long>{0xF1}));
  EXPECT_EQ(x11::keysymsFor(U'€'), (std::vector<unsigned long>{XK_EuroSign, 0x010020AC}));
  EXPECT_EQ(x11::keysymsFor(U'ł'), (std::vector<unsigned long>{0x01000142}));
}

}  // namespace
}  // namespace tolvo::platform
