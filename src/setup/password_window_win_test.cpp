#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/text.h"
#include "setup/password_window_win.h"
#include "setup/uninstall_password.h"

namespace tolvo::setup {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStored =
    "pbkdf2-sha256$100000$c2FsLWRlLXBydWViYS0xNg$1q6CtMFWkjcBU8yHuokFVkHkB9NdpYfnE9lBNtG7L7E";

// The window on a thread of its own, driven the way a person would: text in the box, then the
// "Desinstalar" button.
class PasswordWindow : public ::testing::Test {
 protected:
  // A failed check must not leave the window's thread waiting for a person.
  void TearDown() override {
    if (result.valid() && result.wait_for(0s) != std::future_status::ready && hwnd) {
      PostMessageW(hwnd, WM_CLOSE, 0, 0);
    }
  }
  void open() {
    opts.scaleWait = [](std::chrono::seconds s) {
      return std::chrono::milliseconds(s.count() * 20);  // 2 s of the rules -> 40 ms
    };
    opts.errorBox = [this](std::string_view text) { errorText = std::string(text); };
    result = std::async(std::launch::async, [this] { return runPasswordWindow(kStored, opts); });
    // The window is there once its last control is: it is found before its children exist.
    for (int i = 0; i < 500 && !(hwnd && item(IDCANCEL)); ++i) {
      hwnd = FindWindowW(L"TolvoNirvelUninstallPw", nullptr);
      if (!(hwnd && item(IDCANCEL))) std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(hwnd, nullptr);
    ASSERT_NE(item(IDCANCEL), nullptr);
  }
  HWND item(int id) const { return GetDlgItem(hwnd, id); }
  std::string text(int id) const {
    wchar_t buf[512] = {};
    GetWindowTextW(item(id), buf, 512);
    return base::narrow(buf);
  }
  bool enabledSoon(int id) const {
    for (int i = 0; i < 300; ++i) {
      if (IsWindowEnabled(item(id))) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void type(std::string_view s) {
    SendMessageW(item(kPasswordEditId), WM_SETTEXT, 0,
                 reinterpret_cast<LPARAM>(base::wide(s).c_str()));
  }
  void press() { SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0); }
  bool finished() { return result.wait_for(5s) == std::future_status::ready; }

  PasswordWindowOptions opts;
  std::string errorText;
  std::future<bool> result;
  HWND hwnd = nullptr;
};

TEST_F(PasswordWindow, WrongEntriesDisableTheBoxForAWhileAndTheRightOneStillOpens) {
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(GetWindowTextLengthW(hwnd), int(wcslen(L"Tolvo Nirvel · Quesna Remote Support")));
  press();
  EXPECT_EQ(text(kPasswordStatusId), kEmptyText);
  EXPECT_TRUE(IsWindowEnabled(item(IDOK)));
  for (int n = 1; n <= 4; ++n) {
    type("no es");
    press();
    EXPECT_EQ(text(kPasswordStatusId), kWrongText);
    EXPECT_EQ(text(kPasswordEditId), "");  // cleared
    EXPECT_FALSE(IsWindowEnabled(item(IDOK)));
    EXPECT_FALSE(IsWindowEnabled(item(kPasswordEditId)));
    ASSERT_TRUE(enabledSoon(IDOK)) << "after wrong entry " << n;
    EXPECT_TRUE(IsWindowEnabled(item(kPasswordEditId)));
  }
  type("contraseña correcta");
  press();
  ASSERT_TRUE(finished());
  EXPECT_TRUE(result.get());
  EXPECT_EQ(errorText, "");
}

TEST_F(PasswordWindow, TheFifthWrongEntryEndsItWithTheErrorBox) {
  ASSERT_NO_FATAL_FAILURE(open());
  for (int n = 1; n <= 5; ++n) {
    if (n > 1) {
      ASSERT_TRUE(enabledSoon(IDOK));
    }
    type("no es");
    press();
  }
  ASSERT_TRUE(finished());
  EXPECT_FALSE(result.get());
  EXPECT_EQ(errorText, kTooManyText);
}

TEST_F(PasswordWindow, CancelAndClosingRefuse) {
  for (UINT how : {UINT(WM_COMMAND), UINT(WM_CLOSE)}) {
    hwnd = nullptr;
    ASSERT_NO_FATAL_FAILURE(open());
    type("contraseña correcta");  // typed, never confirmed
    if (how == WM_COMMAND) {
      PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    } else {
      PostMessageW(hwnd, WM_CLOSE, 0, 0);
    }
    ASSERT_TRUE(finished());
    EXPECT_FALSE(result.get());
    // The window is gone before the next run looks for one.
    for (int i = 0; i < 100 && FindWindowW(L"TolvoNirvelUninstallPw", nullptr); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
}

}  // namespace
}  // namespace tolvo::setup
