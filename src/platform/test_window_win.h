// Windows the Wine tests draw, focus and type into.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/win_handle_win.h"

namespace tolvo::platform::testing {

// Dispatches the calling thread's messages until `done` holds or `limit` passes.
inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

// Lets pending messages through for a while.
inline void pumpFor(std::chrono::milliseconds span) {
  pumpUntil([] { return false; }, span);
}

// A topmost popup filled with one colour that records the characters it receives.
class TestWindow {
 public:
  TestWindow(RECT r, COLORREF colour) : brush_(::CreateSolidBrush(colour)) {
    static const wchar_t* cls = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof(wc);
      wc.lpfnWndProc = &TestWindow::proc;
      wc.hInstance = ::GetModuleHandleW(nullptr);
      wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
      wc.lpszClassName = L"TolvoPruebaVentana";
      ::RegisterClassExW(&wc);
      return L"TolvoPruebaVentana";
    }();
    wnd_.reset(::CreateWindowExW(WS_EX_TOPMOST, cls, L"prueba", WS_POPUP | WS_VISIBLE, r.left,
                                 r.top, r.right - r.left, r.bottom - r.top, nullptr, nullptr,
                                 ::GetModuleHandleW(nullptr), this));
    if (wnd_) {
      ::ShowWindow(wnd_.get(), SW_SHOW);
      ::UpdateWindow(wnd_.get());
    }
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  HWND hwnd() const { return wnd_.get(); }
  const std::u16string& chars() const { return chars_; }
  void clearChars() { chars_.clear(); }

  // Brings the window to the front and gives it the keyboard.
  bool focus() {
    ::SetForegroundWindow(wnd_.get());
    ::SetActiveWindow(wnd_.get());
    ::SetFocus(wnd_.get());
    if (!pumpUntil([&] { return ::GetForegroundWindow() == wnd_.get(); })) return false;
    // Under Wine the X server's focus event follows later and brings a resync of the key
    // state, which would release keys pressed before it arrives.
    pumpFor(std::chrono::milliseconds(300));
    return ::GetForegroundWindow() == wnd_.get();
  }

 private:
  static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      ::SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<TestWindow*>(::GetWindowLongPtrW(h, GWLP_USERDATA));
    if (self) {
      switch (msg) {
        case WM_ERASEBKGND: {
          RECT rc;
          ::GetClientRect(h, &rc);
          ::FillRect(reinterpret_cast<HDC>(wp), &rc, self->brush_.get());
          return 1;
        }
        case WM_PAINT: {
          PAINTSTRUCT ps;
          HDC dc = ::BeginPaint(h, &ps);
          RECT rc;
          ::GetClientRect(h, &rc);
          ::FillRect(dc, &rc, self->brush_.get());
          ::EndPaint(h, &ps);
          return 0;
        }
        case WM_CHAR:
          self->chars_.push_back(static_cast<char16_t>(wp));
          return 0;
        case WM_NCDESTROY:
          ::SetWindowLongPtrW(h, GWLP_USERDATA, 0);
          break;
      }
    }
    return ::DefWindowProcW(h, msg, wp, lp);
  }

  win::Brush brush_;
  win::Window wnd_;
  std::u16string chars_;
};

}  // namespace tolvo::platform::testing
