// Owners for Win32 handles: each closes its handle with the call that matches how it was got.
#pragma once

#include <windows.h>

#include <utility>

#include "base/unique_handle.h"
#include "base/win_handle_win.h"

namespace tolvo::platform::win {

// A unique owner of a handle-like value `T` that calls `Close` on it unless it is null.
template <typename T, auto Close>
using Unique = base::UniqueHandle<base::ZeroIsNone<T, Close>>;

namespace detail {
inline void deleteDC(HDC h) {
  ::DeleteDC(h);
}
inline void deleteObject(HGDIOBJ h) {
  ::DeleteObject(h);
}
inline void closeDesktop(HDESK h) {
  ::CloseDesktop(h);
}
inline void unhook(HHOOK h) {
  ::UnhookWindowsHookEx(h);
}
inline void destroyWindow(HWND h) {
  ::DestroyWindow(h);
}
inline void destroyCursor(HCURSOR h) {
  ::DestroyCursor(h);
}
}  // namespace detail

using Handle = base::WinHandle;
using MemDC = Unique<HDC, detail::deleteDC>;
using Bitmap = Unique<HBITMAP, detail::deleteObject>;
using Brush = Unique<HBRUSH, detail::deleteObject>;
using Desktop = Unique<HDESK, detail::closeDesktop>;
using Hook = Unique<HHOOK, detail::unhook>;
using Window = Unique<HWND, detail::destroyWindow>;

// A device context got with GetDC, given back with ReleaseDC for the same window.
class WindowDC {
 public:
  explicit WindowDC(HWND wnd) : wnd_(wnd), dc_(::GetDC(wnd)) {}
  ~WindowDC() {
    if (dc_) ::ReleaseDC(wnd_, dc_);
  }
  WindowDC(const WindowDC&) = delete;
  WindowDC& operator=(const WindowDC&) = delete;
  HDC get() const { return dc_; }
  explicit operator bool() const { return dc_ != nullptr; }

 private:
  HWND wnd_;
  HDC dc_;
};

// An object selected into a device context; the previous one is selected back on destruction,
// so the object can be deleted afterwards.
class Selection {
 public:
  Selection() = default;
  Selection(HDC dc, HGDIOBJ obj) : dc_(dc), old_(::SelectObject(dc, obj)) {}
  ~Selection() { reset(); }
  Selection(Selection&& o) noexcept
      : dc_(std::exchange(o.dc_, nullptr)), old_(std::exchange(o.old_, nullptr)) {}
  Selection& operator=(Selection&& o) noexcept {
    if (this != &o) {
      reset();
      dc_ = std::exchange(o.dc_, nullptr);
      old_ = std::exchange(o.old_, nullptr);
    }
    return *this;
  }
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;
  void reset() {
    if (dc_ && old_ && old_ != HGDI_ERROR) ::SelectObject(dc_, old_);
    dc_ = nullptr;
    old_ = nullptr;
  }

 private:
  HDC dc_ = nullptr;
  HGDIOBJ old_ = nullptr;
};

}  // namespace tolvo::platform::win
