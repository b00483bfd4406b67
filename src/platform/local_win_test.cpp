#include "platform/local_win.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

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
  for (int x = 100; x <= 900; x += 200) injector.mouseMove(x, 500);
  injector.mouseButton(0, true);
  injector.mouseButton(0, false);
  injector.key("KeyA", true);
  injector.key("KeyA", false);
  injector.wheel(0, 120);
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

}  // namespace
}  // namespace tolvo::platform
