// The Windows privacy service under Wine: input from the X server (xdotool) is the physical
// input, SendInput the technician's; the black windows are looked at on the screen.
#include "privacy/privacy_win.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "platform/input_block.h"
#include "platform/input_win.h"
#include "platform/screen_win.h"
#include "platform/test_window_win.h"
#include "privacy/priv_state.h"

namespace tolvo::privacy {
namespace {

using namespace std::chrono_literals;
namespace pt = platform::testing;

// xdotool against the Xvfb display Wine runs on; Wine takes its events as a physical device's.
// Wine starts Unix programs without a handle to wait on, so the program leaves a marker file.
bool physical(const std::string& args) {
  static int run = 0;
  const std::string marker = "/tmp/tolvo-priv-xdotool-" + std::to_string(::GetCurrentProcessId()) +
                             "-" + std::to_string(++run);
  std::string cmd = "/bin/sh -c \"/usr/bin/xdotool " + args + "; : > " + marker + "\"";
  std::wstring wcmd(cmd.begin(), cmd.end());
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, wcmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
    return false;
  }
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(pi.hThread);
  const std::filesystem::path seen = "Z:" + marker;
  const bool done = pt::pumpUntil([&] { return std::filesystem::exists(seen); }, 5000ms);
  std::error_code ec;
  std::filesystem::remove(seen, ec);
  pt::pumpFor(200ms);
  return done;
}

class WinPrivacyInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/xdotool"))
      GTEST_SKIP() << "xdotool makes physical input";
    win_ = std::make_unique<pt::TestWindow>(RECT{0, 0, 1280, 1024}, RGB(40, 40, 40));
    ASSERT_TRUE(win_->focus());
  }
  void TearDown() override { EXPECT_FALSE(platform::localInputBlocked().load()); }

  std::unique_ptr<pt::TestWindow> win_;
};

TEST_F(WinPrivacyInputTest, PhysicalKeysAreSwallowedInjectedOnesPassAndReleaseGivesThemBack) {
  WinPrivacy p(nullptr);
  ASSERT_TRUE(p.apply(true, false));
  EXPECT_TRUE(platform::localInputBlocked().load());
  ASSERT_TRUE(physical("key b"));
  platform::WinInput injector(nullptr);
  ASSERT_TRUE(injector.key("KeyA", true));
  ASSERT_TRUE(injector.key("KeyA", false));
  pt::pumpUntil([&] { return !win_->chars().empty(); }, 1000ms);
  EXPECT_EQ(win_->chars(), u"a");

  ASSERT_TRUE(p.apply(false, false));
  win_->clearChars();
  ASSERT_TRUE(physical("key c"));
  pt::pumpUntil([&] { return !win_->chars().empty(); }, 1000ms);
  EXPECT_EQ(win_->chars(), u"c");
}

TEST_F(WinPrivacyInputTest, CtrlAltEndOnThePhysicalKeyboardEscapesOncePerPress) {
  WinPrivacy p(nullptr);
  std::atomic<int> escapes{0};
  p.setEscape([&] { ++escapes; });
  ASSERT_TRUE(p.apply(true, false));
  ASSERT_TRUE(physical("key End key ctrl+End key alt+End"));
  platform::WinInput injector(nullptr);  // the technician's combination is not the user's
  for (const char* k : {"ControlLeft", "AltLeft", "End"}) ASSERT_TRUE(injector.key(k, true));
  for (const char* k : {"End", "AltLeft", "ControlLeft"}) ASSERT_TRUE(injector.key(k, false));
  pt::pumpFor(300ms);
  EXPECT_EQ(escapes.load(), 0);

  ASSERT_TRUE(physical("key ctrl+alt+End"));
  EXPECT_TRUE(pt::pumpUntil([&] { return escapes.load() == 1; }, 2000ms));
  ASSERT_TRUE(
      physical("keydown Control_R keydown Alt_L key End key End keyup Alt_L keyup Control_R"));
  EXPECT_TRUE(pt::pumpUntil([&] { return escapes.load() == 3; }, 2000ms));
  ASSERT_TRUE(p.apply(false, false));
}

TEST_F(WinPrivacyInputTest, TheEscapeReachesTheTechniciansThroughTheSharedState) {
  auto svc = std::make_shared<WinPrivacy>(nullptr);
  auto state = PrivState::make(svc, nullptr, nullptr, "");
  std::atomic<bool> escaped{false};
  int peer = 0;
  EXPECT_EQ(
      state->setPrivacy(
          &peer, [&](const base::Json& j) { escaped = j.value("escaped", false); }, true, false),
      privacyMessage({true, false}));
  ASSERT_TRUE(physical("key ctrl+alt+End"));
  EXPECT_TRUE(pt::pumpUntil([&] { return escaped.load(); }, 2000ms));
  EXPECT_TRUE(pt::pumpUntil([&] { return !platform::localInputBlocked().load(); }, 2000ms));
}

COLORREF screenPixel(int x, int y) {
  HDC dc = ::GetDC(nullptr);
  COLORREF c = ::GetPixel(dc, x, y);
  ::ReleaseDC(nullptr, dc);
  return c;
}

// Light grey pixels (the notice's) in a rectangle of the screen, taken in one copy.
int lightPixels(RECT r) {
  const int w = r.right - r.left, h = r.bottom - r.top;
  HDC screen = ::GetDC(nullptr);
  HDC mem = ::CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HBITMAP bmp = ::CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = ::SelectObject(mem, bmp);
  ::BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
  ::GdiFlush();
  int light = 0;
  const auto* px = static_cast<const std::uint8_t*>(bits);
  for (int i = 0; bits && i < w * h; ++i) {
    if (px[4 * i] > 150 && px[4 * i + 1] > 150 && px[4 * i + 2] > 150) ++light;
  }
  ::SelectObject(mem, old);
  ::DeleteObject(bmp);
  ::DeleteDC(mem);
  ::ReleaseDC(nullptr, screen);
  return light;
}

WinPrivacyOptions excluding(std::function<bool(HWND)> f) {
  WinPrivacyOptions o;
  o.excludeFromCapture = std::move(f);
  return o;
}

TEST(WinPrivacyBlack, OneOpaqueNoticeWindowPerMonitorThatClicksPassThrough) {
  pt::TestWindow under(RECT{0, 0, 1280, 1024}, RGB(200, 30, 30));
  pt::pumpFor(200ms);
  ASSERT_EQ(screenPixel(5, 5), RGB(200, 30, 30));
  std::vector<HWND> excluded;
  WinPrivacy p(nullptr, excluding([&](HWND w) {
                 excluded.push_back(w);
                 return true;
               }));
  ASSERT_TRUE(p.apply(false, true));
  auto wins = p.windows();
  ASSERT_EQ(wins.size(), platform::monitors().size());
  EXPECT_EQ(excluded, wins);
  for (HWND w : wins) {
    wchar_t cls[64];
    ::GetClassNameW(w, cls, 64);
    EXPECT_STREQ(cls, kPrivacyClass);
    const DWORD ex = DWORD(::GetWindowLongW(w, GWL_EXSTYLE));
    EXPECT_EQ(ex & 0x080800A8u, 0x080800A8u);
    EXPECT_TRUE(::IsWindowVisible(w));
    BYTE alpha = 0;
    DWORD flags = 0;
    ASSERT_TRUE(::GetLayeredWindowAttributes(w, nullptr, &alpha, &flags));
    EXPECT_EQ(alpha, 255);
    EXPECT_EQ(::SendMessageW(w, WM_NCHITTEST, 0, MAKELPARAM(10, 10)), HTTRANSPARENT);
  }
  // Black covers the red window; the notice is light grey in the middle band.
  EXPECT_TRUE(pt::pumpUntil([] { return screenPixel(5, 5) == RGB(0, 0, 0); }, 2000ms));
  const auto mon = platform::monitors()[0];
  const int middle = mon.y + mon.h / 2;
  EXPECT_GT(lightPixels({mon.x, middle - 150, mon.x + mon.w, middle + 150}), 200)
      << "no notice text drawn";
  // The margins and the corners stay plain black.
  EXPECT_EQ(lightPixels({mon.x, mon.y, mon.x + 60, mon.y + mon.h}), 0);
  EXPECT_EQ(lightPixels({mon.x, mon.y, mon.x + mon.w, mon.y + 100}), 0);
  EXPECT_TRUE(platform::localInputBlocked().load());  // black implies block

  ASSERT_TRUE(p.apply(false, false));
  EXPECT_TRUE(p.windows().empty());
  EXPECT_FALSE(::IsWindow(wins[0]));
  EXPECT_FALSE(platform::localInputBlocked().load());
  EXPECT_TRUE(pt::pumpUntil([] { return screenPixel(5, 5) == RGB(200, 30, 30); }, 2000ms));
}

TEST(WinPrivacyBlack, WithoutCaptureExclusionNoWindowIsLeftAndBlockKeepsWorking) {
  WinPrivacy p(nullptr, excluding([](HWND) { return false; }));
  auto st = p.apply(true, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "la pantalla en negro necesita Windows 10 (versión 2004) o posterior");
  EXPECT_TRUE(p.windows().empty());
  EXPECT_TRUE(platform::localInputBlocked().load());  // the hooks stay

  // Through the shared state: the technician hears block true, black false and why.
  auto svc = std::make_shared<WinPrivacy>(nullptr, excluding([](HWND) { return false; }));
  auto state = PrivState::make(svc, nullptr, nullptr, "");
  int peer = 0;
  EXPECT_EQ(state->setPrivacy(&peer, nullptr, true, true),
            privacyMessage({true, false},
                           "la pantalla en negro necesita Windows 10 (versión 2004) o posterior"));
  EXPECT_TRUE(svc->windows().empty());
  state->releasePrivacy(&peer);
  ASSERT_TRUE(p.apply(false, false));
  EXPECT_FALSE(platform::localInputBlocked().load());
}

TEST(WinPrivacyBlack, AMonitorAddedIsCoveredAtTheNextTick) {
  std::atomic<int> count{1};
  auto monitors = [&] {
    std::vector<platform::Monitor> out{{0, 0, 640, 1024, true}};
    if (count == 2) out.push_back({640, 0, 640, 1024, false});
    return out;
  };
  WinPrivacyOptions opt = excluding([](HWND) { return true; });
  opt.monitors = monitors;
  opt.tick = 100ms;
  WinPrivacy p(nullptr, opt);
  ASSERT_TRUE(p.apply(true, true));
  ASSERT_EQ(p.windows().size(), 1u);
  count = 2;
  EXPECT_TRUE(pt::pumpUntil([&] { return p.windows().size() == 2; }, 2000ms));
  RECT r{};
  ASSERT_EQ(p.windows().size(), 2u);
  ::GetWindowRect(p.windows()[1], &r);
  EXPECT_EQ(r.left, 640);
  EXPECT_EQ(r.right, 1280);
  ASSERT_TRUE(p.apply(false, false));
}

}  // namespace
}  // namespace tolvo::privacy
