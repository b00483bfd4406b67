// What the Wine tests of the setup and enrolment windows share: finding the window of a run on
// another thread, reading and typing into its controls, and a picture for a person to look at.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"

namespace tolvo::setupui::testing {

inline bool waitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// The window of that class once its control `lastId` exists (it is found before its children).
inline HWND findWindow(const wchar_t* cls, int lastId) {
  HWND found = nullptr;
  waitFor([&] {
    found = FindWindowW(cls, nullptr);
    return found && GetDlgItem(found, lastId);
  });
  return found && GetDlgItem(found, lastId) ? found : nullptr;
}

inline std::string text(HWND w) {
  wchar_t buf[4096] = {};
  GetWindowTextW(w, buf, 4096);
  return base::narrow(buf);
}

inline void type(HWND w, std::string_view s) {
  SendMessageW(w, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(base::wide(s).c_str()));
}

// A picture of the X server's screen for a person to look at, when TOLVO_SHOTS names a (Unix)
// folder: Wine starts the Unix program itself.
inline void screenshot(const std::string& name) {
  const char* dir = std::getenv("TOLVO_SHOTS");
  if (!dir) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::wstring cmd =
      L"Z:\\usr\\bin\\import -window root " + base::wide(std::string(dir) + "/" + name + ".png");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(L"Z:\\usr\\bin\\import", cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                     nullptr, &si, &pi)) {
    WaitForSingleObject(pi.hProcess, 10000);
    // A Unix process may not be waited for through its handle: give it the time to look.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
}

}  // namespace tolvo::setupui::testing
