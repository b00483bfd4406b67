#include "platform/local_win.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "base/succeeded_test.h"
#include "platform/input_win.h"
#include "platform/test_window_win.h"

namespace tolvo::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Input that Wine receives from the X server, as from a physical device: xdotool talks XTEST to
// the Xvfb display the tests run on. Wine starts Unix programs without a process handle to wait
// on, so the program leaves a marker file when it is done. False when it did not finish.
bool physical(const std::string& args) {
  static int run = 0;
  const std::string marker =
      "/tmp/tolvo-xdotool-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++run);
  std::string cmd = "/bin/sh -c \"/usr/bin/xdotool " + args + "; : > " + marker + "\"";
  std::wstring wcmd(cmd.begin(), cmd.end());
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, wcmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
    return false;
  }
  win::Handle process(pi.hProcess), thread(pi.hThread);
  const std::filesystem::path seen = "Z:" + marker;
  // The X events reach Wine through the thread that owns the window under them, this one.
  const bool done = testing::pumpUntil([&] { return std::filesystem::exists(seen); }, 5000ms);
  std::error_code ec;
  std::filesystem::remove(seen, ec);
  testing::pumpFor(150ms);
  return done;
}

bool haveXdotool() {
  return std::filesystem::exists("/usr/bin/xdotool");
}

// Since `t`, as the window of an activity question.
std::chrono::nanoseconds since(Clock::time_point t) {
  return Clock::now() - t;
}

class WinLocalInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveXdotool()) GTEST_SKIP() << "xdotool is needed to make physical input";
    // X sends pointer and key events only for windows it knows, so cover the screen with one.
    win_ = std::make_unique<testing::TestWindow>(RECT{0, 0, 1280, 1024}, RGB(40, 40, 40));
    ASSERT_TRUE(win_->focus());
    ASSERT_TRUE(local_.waitReady(5000ms));
    ASSERT_TRUE(physical("mousemove 300 200"));  // the reference point of the jitter rule
    testing::pumpFor(100ms);
  }

  std::unique_ptr<testing::TestWindow> win_;
  std::atomic<bool> blocked_{false};
  WinLocalInput local_{nullptr, [this] { return blocked_.load(); }};
};

TEST_F(WinLocalInputTest, InjectedInputNeverCountsPhysicalInputDoes) {
  const auto t0 = Clock::now();
  WinInput injector(nullptr);
  for (int x = 100; x <= 900; x += 200) {
    EXPECT_TRUE(base::succeeded(injector.mouseMove(x, 500)));
  }
  EXPECT_TRUE(base::succeeded(injector.mouseButton(0, true)));
  EXPECT_TRUE(base::succeeded(injector.mouseButton(0, false)));
  EXPECT_TRUE(base::succeeded(injector.key("KeyA", true)));
  EXPECT_TRUE(base::succeeded(injector.key("KeyA", false)));
  EXPECT_TRUE(base::succeeded(injector.wheel(0, 120)));
  testing::pumpFor(300ms);
  EXPECT_FALSE(local_.active(since(t0)));

  const auto t1 = Clock::now();
  ASSERT_TRUE(physical("key b"));
  EXPECT_TRUE(local_.active(since(t1)));
  const auto t2 = Clock::now();
  ASSERT_TRUE(physical("click 1"));
  EXPECT_TRUE(local_.active(since(t2)));
}

TEST_F(WinLocalInputTest, JitterOfUpToThreePixelsDoesNotCountFourDoes) {
  const auto t0 = Clock::now();
  ASSERT_TRUE(physical("mousemove 301 201 mousemove 303 197 mousemove 297 203"));
  EXPECT_FALSE(local_.active(since(t0)));

  const auto t1 = Clock::now();
  ASSERT_TRUE(physical("mousemove 304 200"));
  EXPECT_TRUE(local_.active(since(t1)));
}

TEST_F(WinLocalInputTest, BlockingHidesTheLocalUser) {
  const auto t0 = Clock::now();
  ASSERT_TRUE(physical("key c"));
  blocked_ = true;
  EXPECT_FALSE(local_.active(since(t0)));
  blocked_ = false;
  EXPECT_TRUE(local_.active(since(t0)));
  EXPECT_FALSE(local_.active(1ns));  // older than the window
}

// What low-level hooks see of both kinds of input, as the monitor relies on it.
struct HookSeen {
  std::vector<std::pair<WPARAM, DWORD>> mouse;  // message, flags
  std::vector<std::pair<WPARAM, DWORD>> keys;
};
thread_local HookSeen* tSeen = nullptr;

LRESULT CALLBACK seeMouse(int code, WPARAM wp, LPARAM lp) {
  if (code == HC_ACTION && tSeen)
    tSeen->mouse.emplace_back(wp, reinterpret_cast<const MSLLHOOKSTRUCT*>(lp)->flags);
  return ::CallNextHookEx(nullptr, code, wp, lp);
}
LRESULT CALLBACK seeKey(int code, WPARAM wp, LPARAM lp) {
  if (code == HC_ACTION && tSeen)
    tSeen->keys.emplace_back(wp, reinterpret_cast<const KBDLLHOOKSTRUCT*>(lp)->flags);
  return ::CallNextHookEx(nullptr, code, wp, lp);
}

TEST_F(WinLocalInputTest, LowLevelHooksTellInjectedFromPhysicalInput) {
  HookSeen seen;
  tSeen = &seen;
  win::Hook mh(::SetWindowsHookExW(WH_MOUSE_LL, seeMouse, ::GetModuleHandleW(nullptr), 0));
  win::Hook kh(::SetWindowsHookExW(WH_KEYBOARD_LL, seeKey, ::GetModuleHandleW(nullptr), 0));
  ASSERT_TRUE(mh);
  ASSERT_TRUE(kh);

  WinInput injector(nullptr);
  EXPECT_TRUE(base::succeeded(injector.mouseMove(500, 400)));
  EXPECT_TRUE(base::succeeded(injector.key("KeyA", true)));
  EXPECT_TRUE(base::succeeded(injector.key("KeyA", false)));
  EXPECT_TRUE(base::succeeded(injector.typeRune(U'\U0001F600')));  // Unicode units are keyboard events too
  testing::pumpFor(300ms);
  ASSERT_FALSE(seen.mouse.empty());
  ASSERT_EQ(seen.keys.size(), 6u);
  for (auto [msg, flags] : seen.mouse) EXPECT_TRUE(flags & LLMHF_INJECTED) << msg;
  for (auto [msg, flags] : seen.keys) EXPECT_TRUE(flags & LLKHF_INJECTED) << msg;

  seen = {};
  ASSERT_TRUE(physical("mousemove 600 450 key d"));
  ASSERT_FALSE(seen.mouse.empty());
  ASSERT_EQ(seen.keys.size(), 2u);
  for (auto [msg, flags] : seen.mouse) EXPECT_FALSE(flags & LLMHF_INJECTED) << msg;
  for (auto [msg, flags] : seen.keys) EXPECT_FALSE(flags & LLKHF_INJECTED) << msg;
  tSeen = nullptr;
}

}  // namespace
}  // namespace tolvo::platform
