// The wallpaper on Windows: the desktop colour (COLOR_DESKTOP) and the wallpaper file
// (SPI_SETDESKWALLPAPER), changed for the running session only: the change is announced to
// running programs but not written to the user's profile, so a logoff also ends it.
#include <windows.h>

#include "base/text.h"
#include "wallpaper/wallpaper.h"

namespace tolvo::wallpaper {

namespace fs = std::filesystem;

namespace {

base::Status lastError(const char* what) {
  std::error_code ec(int(::GetLastError()), std::system_category());
  return base::fail(base::Error::fromCode(ec, what));
}

base::Status setColour(std::uint32_t color) {
  const INT element = COLOR_DESKTOP;
  const COLORREF value = color;
  if (!::SetSysColors(1, &element, &value))
    return lastError("no se pudo cambiar el color del escritorio");
  return base::ok();
}

base::Status setWallpaper(const std::wstring& path) {
  std::wstring buf = path;
  if (!::SystemParametersInfoW(SPI_SETDESKWALLPAPER, 0, buf.data(), SPIF_SENDCHANGE)) {
    return lastError("no se pudo cambiar el fondo de escritorio");
  }
  return base::ok();
}

// Screen metrics in pixels: the thread becomes per-monitor DPI aware where the system can.
void pixelMetrics() {
  using SetCtx = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
  HMODULE user = ::GetModuleHandleW(L"user32.dll");
  auto set = user ? reinterpret_cast<SetCtx>(reinterpret_cast<void*>(
                        ::GetProcAddress(user, "SetThreadDpiAwarenessContext")))
                  : nullptr;
  if (set) set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
}

bool spanned() {
  wchar_t buf[16] = {};
  DWORD size = sizeof buf;
  if (::RegGetValueW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", L"WallpaperStyle", RRF_RT_REG_SZ,
                     nullptr, buf, &size) != ERROR_SUCCESS) {
    return false;
  }
  return std::wstring(buf) == L"22";
}

class WinDesktop final : public Desktop {
 public:
  Saved current() override {
    Saved s;
    s.color = std::uint32_t(::GetSysColor(COLOR_DESKTOP));
    wchar_t buf[261] = {};
    if (::SystemParametersInfoW(SPI_GETDESKWALLPAPER, 261, buf, 0)) s.path = base::narrow(buf);
    return s;
  }

  Size screen() override {
    pixelMetrics();
    if (spanned()) {
      return {::GetSystemMetrics(SM_CXVIRTUALSCREEN), ::GetSystemMetrics(SM_CYVIRTUALSCREEN)};
    }
    return {::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
  }

  base::Status apply(const Saved&, std::uint32_t color, const fs::path& picture) override {
    auto colour = setColour(color);
    auto wall = setWallpaper(picture.wstring());
    return colour ? wall : colour;
  }

  base::Status restore(const Saved& saved) override {
    auto colour = setColour(saved.color);
    auto wall = setWallpaper(base::wide(saved.path));
    return colour ? wall : colour;
  }
};

}  // namespace

std::unique_ptr<Desktop> systemDesktop(std::string_view) {
  return std::make_unique<WinDesktop>();
}

}  // namespace tolvo::wallpaper
