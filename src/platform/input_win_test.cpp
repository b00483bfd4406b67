#include "platform/input_win.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/succeeded_test.h"
#include "platform/desk_win.h"
#include "platform/helper_desk.h"
#include "platform/screen_win.h"
#include "platform/test_window_win.h"

namespace tolvo::platform {
namespace {

using namespace std::chrono_literals;

// Records every input record instead of sending it.
struct Recorder {
  std::vector<INPUT> sent;
  SendInputFn fn() {
    return [this](std::span<INPUT> in) {
      sent.insert(sent.end(), in.begin(), in.end());
      return static_cast<UINT>(in.size());
    };
  }
};

struct KeyRec {
  WORD scan;
  DWORD flags;
  friend bool operator==(const KeyRec&, const KeyRec&) = default;
};
struct MouseRec {
  DWORD flags;
  LONG dx, dy;
  DWORD data;
  friend bool operator==(const MouseRec&, const MouseRec&) = default;
};

std::vector<KeyRec> keys(const std::vector<INPUT>& in) {
  std::vector<KeyRec> out;
  for (const INPUT& i : in) {
    EXPECT_EQ(i.type, static_cast<DWORD>(INPUT_KEYBOARD));
    // Unicode units carry no virtual key; scan codes carry the one the layout gives them.
    if (i.ki.dwFlags & KEYEVENTF_UNICODE) {
      EXPECT_EQ(i.ki.wVk, 0);
    } else {
      EXPECT_NE(i.ki.wVk, 0) << "scan " << i.ki.wScan;
    }
    out.push_back({i.ki.wScan, i.ki.dwFlags});
  }
  return out;
}
std::vector<MouseRec> mice(const std::vector<INPUT>& in) {
  std::vector<MouseRec> out;
  for (const INPUT& i : in) {
    EXPECT_EQ(i.type, static_cast<DWORD>(INPUT_MOUSE));
    out.push_back({i.mi.dwFlags, i.mi.dx, i.mi.dy, i.mi.mouseData});
  }
  return out;
}

constexpr DWORD kScan = KEYEVENTF_SCANCODE;
constexpr DWORD kUp = KEYEVENTF_KEYUP;
constexpr DWORD kExt = KEYEVENTF_EXTENDEDKEY;

// A system that takes no record (the secure desktop refusing a process outside it): every
// injection says so; what the contract ignores is no failure.
TEST(WinInput, ARefusedRecordIsAnError) {
  int calls = 0;
  WinInput in(nullptr, [&](std::span<INPUT>) {
    ++calls;
    ::SetLastError(ERROR_ACCESS_DENIED);
    return UINT{0};
  });
  for (auto st :
       {in.key("KeyA", true), in.mouseButton(0, true), in.wheel(0, 120), in.mouseMove(10, 10)}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "Windows no ha aceptado la entrada simulada (error 5)");
  }
  EXPECT_EQ(calls, 4);
  EXPECT_TRUE(in.key("Pause", true)) << "not in the table: ignored";
  EXPECT_TRUE(in.mouseButton(3, true)) << "not a button the technician has";
  EXPECT_EQ(calls, 4);
}

TEST(WinInputTest, UnknownKeySendsNothingAndIsNotReleased) {
  Recorder rec;
  WinInput in(nullptr, rec.fn());
  EXPECT_TRUE(base::succeeded(in.key("Pause", true)));
  EXPECT_TRUE(base::succeeded(in.key("F13", true)));
  in.releaseAll();
  EXPECT_TRUE(rec.sent.empty());
}

TEST(WinInputTest, ReleaseAllLetsGoOfHeldKeysAndButtonsOnce) {
  Recorder rec;
  WinInput in(nullptr, rec.fn());
  EXPECT_TRUE(base::succeeded(in.key("KeyA", true)));
  EXPECT_TRUE(base::succeeded(in.mouseButton(0, true)));
  EXPECT_TRUE(base::succeeded(in.key("ArrowUp", true)));
  EXPECT_TRUE(base::succeeded(in.key("ArrowUp", false)));
  rec.sent.clear();

  in.releaseAll();
  ASSERT_EQ(rec.sent.size(), 2u);
  EXPECT_EQ(keys({rec.sent[0]}), (std::vector<KeyRec>{{0x1E, kScan | kUp}}));
  EXPECT_EQ(mice({rec.sent[1]}), (std::vector<MouseRec>{{MOUSEEVENTF_LEFTUP, 0, 0, 0}}));

  rec.sent.clear();
  in.releaseAll();
  EXPECT_TRUE(rec.sent.empty());
}

TEST(WinInputTest, KeysGoAsScanCodesWithTheExtendedFlagWhereNeeded) {
  Recorder rec;
  WinInput in(nullptr, rec.fn());
  EXPECT_TRUE(base::succeeded(in.key("KeyA", true)));
  EXPECT_TRUE(base::succeeded(in.key("KeyA", false)));
  EXPECT_TRUE(base::succeeded(in.key("ArrowUp", true)));
  EXPECT_TRUE(base::succeeded(in.key("ArrowUp", false)));
  EXPECT_TRUE(base::succeeded(in.key("NumLock", true)));
  EXPECT_TRUE(base::succeeded(in.key("ControlRight", false)));
  EXPECT_EQ(keys(rec.sent), (std::vector<KeyRec>{{0x1E, kScan},
                                                 {0x1E, kScan | kUp},
                                                 {0x48, kScan | kExt},
                                                 {0x48, kScan | kExt | kUp},
                                                 {0x45, kScan | kExt},
                                                 {0x1D, kScan | kExt | kUp}}));
}

TEST(WinInputTest, MouseMoveClampsToTheDesktopEdges) {
  Recorder rec;
  WinInput in(nullptr, rec.fn());
  const Rect d = virtualScreen();
  ASSERT_GE(d.width(), 2);
  EXPECT_TRUE(base::succeeded(in.mouseMove(d.x0 - 100, d.y0 - 1)));
  EXPECT_TRUE(base::succeeded(in.mouseMove(d.x1 + 500, d.y1)));
  EXPECT_TRUE(base::succeeded(in.mouseMove(d.x0 - 1, d.y1 + 9999)));
  constexpr DWORD f = 0xC001;
  static_assert(f == (MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE));
  EXPECT_EQ(mice(rec.sent),
            (std::vector<MouseRec>{{f, 0, 0, 0}, {f, 65535, 65535, 0}, {f, 0, 65535, 0}}));
}

TEST(WinInputTest, ButtonsAndWheels) {
  Recorder rec;
  WinInput in(nullptr, rec.fn());
  EXPECT_TRUE(base::succeeded(in.mouseButton(1, true)));
  EXPECT_TRUE(base::succeeded(in.mouseButton(2, true)));
  EXPECT_TRUE(base::succeeded(in.mouseButton(2, false)));
  EXPECT_TRUE(base::succeeded(in.mouseButton(3, true)));  // ignored
  EXPECT_TRUE(base::succeeded(in.wheel(0, 120)));         // down the page: negative wheel data
  EXPECT_TRUE(
      base::succeeded(in.wheel(-240, -360)));  // vertical first, then horizontal, both unscaled
  EXPECT_TRUE(base::succeeded(in.wheel(0, 0)));
  EXPECT_EQ(mice(rec.sent), (std::vector<MouseRec>{
                                {MOUSEEVENTF_MIDDLEDOWN, 0, 0, 0},
                                {MOUSEEVENTF_RIGHTDOWN, 0, 0, 0},
                                {MOUSEEVENTF_RIGHTUP, 0, 0, 0},
                                {MOUSEEVENTF_WHEEL, 0, 0, static_cast<DWORD>(-120)},
                                {MOUSEEVENTF_WHEEL, 0, 0, 360},
                                {MOUSEEVENTF_HWHEEL, 0, 0, static_cast<DWORD>(-240)},
                            }));
  rec.sent.clear();
  in.releaseAll();  // the middle button is still down
  EXPECT_EQ(mice(rec.sent), (std::vector<MouseRec>{{MOUSEEVENTF_MIDDLEUP, 0, 0, 0}}));
}

TEST(WinInputTest, TypeRuneControlsAndCharactersOutsideTheLayout) {
  Recorder rec;
  WinInput in(nullptr, rec.fn());
  EXPECT_TRUE(base::succeeded(in.typeRune(U'\t')));
  EXPECT_TRUE(base::succeeded(in.typeRune(U'\r')));
  EXPECT_TRUE(base::succeeded(in.typeRune(U'\n')));
  EXPECT_TRUE(base::succeeded(in.typeRune(U'\U0001F600')));
  constexpr DWORD u = KEYEVENTF_UNICODE;
  EXPECT_EQ(keys(rec.sent), (std::vector<KeyRec>{{0x0F, kScan},
                                                 {0x0F, kScan | kUp},
                                                 {0x1C, kScan},
                                                 {0x1C, kScan | kUp},
                                                 {0xD83D, u},
                                                 {0xD83D, u | kUp},
                                                 {0xDE00, u},
                                                 {0xDE00, u | kUp}}));
}

// ---- the same against Wine's real input -----------------------------------------------------

TEST(WinInputLiveTest, MouseMovesLandOnThePixel) {
  WinInput in(nullptr);
  const Rect d = virtualScreen();
  const POINT points[] = {{d.x0, d.y0},
                          {d.x1 - 1, d.y1 - 1},
                          {d.x0 + d.width() / 2, d.y0 + d.height() / 2},
                          {d.x0 + 123, d.y0 + 457},
                          {d.x0 + 1001, d.y0 + 3}};
  for (const POINT& p : points) {
    EXPECT_TRUE(base::succeeded(in.mouseMove(p.x, p.y)));
    POINT got{-1, -1};
    testing::pumpUntil([&] { return ::GetCursorPos(&got) && got.x == p.x && got.y == p.y; },
                       1000ms);
    EXPECT_EQ(got.x, p.x);
    EXPECT_EQ(got.y, p.y);
  }
  // Far outside: the cursor stops at the edge.
  EXPECT_TRUE(base::succeeded(in.mouseMove(d.x1 + 4000, d.y0 - 4000)));
  POINT got{};
  testing::pumpUntil([&] { return ::GetCursorPos(&got) && got.x == d.x1 - 1 && got.y == d.y0; },
                     1000ms);
  EXPECT_EQ(got.x, d.x1 - 1);
  EXPECT_EQ(got.y, d.y0);
}

TEST(WinInputLiveTest, KeysAndCharactersReachTheFocusedWindow) {
  testing::TestWindow w({100, 100, 400, 300}, RGB(10, 20, 30));
  ASSERT_TRUE(w.hwnd());
  ASSERT_TRUE(w.focus());
  WinInput in(nullptr);

  EXPECT_TRUE(base::succeeded(in.key("KeyA", true)));
  EXPECT_TRUE(base::succeeded(in.key("KeyA", false)));
  EXPECT_TRUE(base::succeeded(in.key("ShiftLeft", true)));
  EXPECT_TRUE(base::succeeded(in.key("Digit1", true)));
  EXPECT_TRUE(base::succeeded(in.key("Digit1", false)));
  EXPECT_TRUE(base::succeeded(in.key("ShiftLeft", false)));
  ASSERT_TRUE(testing::pumpUntil([&] { return w.chars().size() >= 2; }));
  EXPECT_EQ(w.chars(), u"a!");

  // Typed characters: through the layout, and outside it as UTF-16 units.
  w.clearChars();
  const std::u32string text = U"bZ7\t€ñ\U0001F600";
  for (char32_t ch : text) EXPECT_TRUE(base::succeeded(in.typeRune(ch)));
  const std::u16string want = u"bZ7\t€ñ\U0001F600";
  testing::pumpUntil([&] { return w.chars().size() >= want.size(); });
  EXPECT_EQ(w.chars(), want);
}

TEST(WinInputLiveTest, CapsLockDoesNotChangeTypedLetters) {
  testing::TestWindow w({100, 100, 400, 300}, RGB(10, 20, 30));
  ASSERT_TRUE(w.focus());
  // Typing runs on the desk thread in the helper, which reads no input of its own.
  auto desk = newDeskThread(nullptr);
  HelperInput in(desk, std::make_shared<WinInput>(nullptr), {}, {});
  auto capsOn = [] { return (::GetKeyState(VK_CAPITAL) & 1) != 0; };
  const bool wasOn = capsOn();
  EXPECT_TRUE(base::succeeded(in.key("CapsLock", true)));
  EXPECT_TRUE(base::succeeded(in.key("CapsLock", false)));
  testing::pumpFor(200ms);
  ASSERT_NE(capsOn(), wasOn);
  ASSERT_TRUE(desk->run([&] { return (::GetKeyState(VK_CAPITAL) & 1) != 0; }) != wasOn)
      << "the desk thread does not see Caps Lock";

  const std::u16string want = u"aBc1!";
  for (char16_t ch : want) EXPECT_TRUE(base::succeeded(in.typer()->typeRune(ch)));
  testing::pumpUntil([&] { return w.chars().size() >= want.size(); });
  EXPECT_EQ(w.chars(), want);

  EXPECT_TRUE(base::succeeded(in.key("CapsLock", true)));
  EXPECT_TRUE(base::succeeded(in.key("CapsLock", false)));
  testing::pumpFor(100ms);
  EXPECT_EQ(capsOn(), wasOn);
}

TEST(WinInputLiveTest, ReleaseAllReleasesWhatWasHeld) {
  testing::TestWindow w({100, 100, 400, 300}, RGB(10, 20, 30));
  ASSERT_TRUE(w.focus());
  WinInput in(nullptr);
  EXPECT_TRUE(base::succeeded(in.mouseMove(200, 200)));
  EXPECT_TRUE(base::succeeded(in.mouseButton(0, true)));
  // A click on a window makes Wine re-read the key state from the X server, which knows nothing
  // of injected keys; let that pass before pressing them.
  testing::pumpFor(300ms);
  EXPECT_TRUE(base::succeeded(in.key("ShiftLeft", true)));
  EXPECT_TRUE(base::succeeded(in.key("ArrowLeft", true)));
  testing::pumpFor(100ms);
  auto down = [](int vk) { return (::GetAsyncKeyState(vk) & 0x8000) != 0; };
  EXPECT_TRUE(down(VK_LSHIFT));
  EXPECT_TRUE(down(VK_LEFT));
  EXPECT_TRUE(down(VK_LBUTTON));

  in.releaseAll();
  testing::pumpFor(100ms);
  EXPECT_FALSE(down(VK_LSHIFT));
  EXPECT_FALSE(down(VK_LEFT));
  EXPECT_FALSE(down(VK_LBUTTON));
}

}  // namespace
}  // namespace tolvo::platform
