#include "platform/screen_win.h"

namespace tolvo::platform {

base::Status GdiScreen::setup(int w, int h) {
  release();
  win::WindowDC screen(nullptr);
  if (!screen) return base::fail(temporary(base::Error("GetDC falló")));
  win::MemDC mem(::CreateCompatibleDC(screen.get()));
  if (!mem) return base::fail(temporary(base::Error("CreateCompatibleDC falló")));

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;  // top-down rows
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  win::Bitmap bmp(::CreateDIBSection(screen.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!bmp || !bits) return base::fail(temporary(base::Error("CreateDIBSection falló")));

  selected_ = win::Selection(mem.get(), bmp.get());
  memDC_ = std::move(mem);
  bitmap_ = std::move(bmp);
  bits_ = static_cast<const std::uint8_t*>(bits);
  w_ = w;
  h_ = h;
  img_.assign(static_cast<std::size_t>(w) * h * 4, 0);
  ++builds_;
  return base::ok();
}

void GdiScreen::release() {
  selected_.reset();
  bitmap_.reset();
  memDC_.reset();
  bits_ = nullptr;
  w_ = 0;
  h_ = 0;
}

void GdiScreen::drawCursor(int originX, int originY) {
  CURSORINFO ci{};
  ci.cbSize = sizeof(ci);
  if (!::GetCursorInfo(&ci) || !(ci.flags & CURSOR_SHOWING) || !ci.hCursor) return;
  ICONINFO ii{};
  if (!::GetIconInfo(ci.hCursor, &ii)) return;
  // GetIconInfo hands out copies of both bitmaps; only the hotspot is wanted.
  win::Bitmap mask(ii.hbmMask);
  win::Bitmap color(ii.hbmColor);
  const int x = ci.ptScreenPos.x - static_cast<int>(ii.xHotspot) - originX;
  const int y = ci.ptScreenPos.y - static_cast<int>(ii.yHotspot) - originY;
  ::DrawIconEx(memDC_.get(), x, y, ci.hCursor, 0, 0, 0, nullptr, DI_NORMAL);
}

base::Result<Image> GdiScreen::capture(const Rect& area) {
  const Rect r = area.intersect(virtualScreen());
  if (r.empty()) return base::fail(kInvalidArea);
  const int w = r.width();
  const int h = r.height();
  if (w != w_ || h != h_ || !memDC_) {
    if (auto st = setup(w, h); !st) return std::unexpected(st.error());
  }
  {
    win::WindowDC screen(nullptr);
    if (!screen) return base::fail(temporary(base::Error("GetDC falló")));
    // SRCCOPY alone: CAPTUREBLT would force layered windows in and makes the cursor flicker.
    if (!::BitBlt(memDC_.get(), 0, 0, w, h, screen.get(), r.x0, r.y0, SRCCOPY)) {
      return base::fail(temporary(base::Error("BitBlt falló")));
    }
  }
  drawCursor(r.x0, r.y0);
  ::GdiFlush();  // GDI may batch the drawing; the pixels are read directly below
  convert_.convert(bits_, img_.data(), static_cast<std::size_t>(w) * h);
  return Image{w, h, img_};
}

std::vector<Monitor> GdiScreen::monitors() {
  return platform::monitors();
}

namespace {

BOOL CALLBACK addMonitor(HMONITOR mon, HDC, LPRECT, LPARAM param) {
  auto* list = reinterpret_cast<std::vector<Monitor>*>(param);
  MONITORINFO mi{};
  mi.cbSize = sizeof(mi);
  if (::GetMonitorInfoW(mon, &mi)) {
    list->push_back({mi.rcMonitor.left, mi.rcMonitor.top, mi.rcMonitor.right - mi.rcMonitor.left,
                     mi.rcMonitor.bottom - mi.rcMonitor.top,
                     (mi.dwFlags & MONITORINFOF_PRIMARY) != 0});
  }
  return TRUE;  // an unreadable monitor is skipped, the rest still counted
}

}  // namespace

std::vector<Monitor> monitors() {
  // Each call fills its own list, so callers on different threads share nothing.
  std::vector<Monitor> found;
  ::EnumDisplayMonitors(nullptr, nullptr, addMonitor, reinterpret_cast<LPARAM>(&found));
  const Size primary = screenSize();
  return monitorsOrPrimary(std::move(found), primary.w, primary.h);
}

Rect virtualScreen() {
  const int x = ::GetSystemMetrics(SM_XVIRTUALSCREEN);
  const int y = ::GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int w = ::GetSystemMetrics(SM_CXVIRTUALSCREEN);
  const int h = ::GetSystemMetrics(SM_CYVIRTUALSCREEN);
  return {x, y, x + w, y + h};
}

Size screenSize() {
  return {::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
}

void enableDPIAwareness() {
  HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
  if (!user32) return;
  using SetContext = BOOL(WINAPI*)(HANDLE);
  using SetAware = BOOL(WINAPI*)();
  if (auto set = reinterpret_cast<SetContext>(
          reinterpret_cast<void*>(::GetProcAddress(user32, "SetProcessDpiAwarenessContext")))) {
    // -4: per-monitor awareness, version 2.
    if (set(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)))) return;
  }
  if (auto aware = reinterpret_cast<SetAware>(
          reinterpret_cast<void*>(::GetProcAddress(user32, "SetProcessDPIAware")))) {
    aware();
  }
}

void keepDisplayOn() {
  ::SetThreadExecutionState(ES_CONTINUOUS | ES_DISPLAY_REQUIRED | ES_SYSTEM_REQUIRED);
}

}  // namespace tolvo::platform
