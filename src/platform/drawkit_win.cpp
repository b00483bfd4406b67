#include "platform/drawkit_win.h"

#include <dwmapi.h>

#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/win_handle_win.h"

namespace tolvo::platform::ui {
namespace {

// The embedded fonts as the resource script names them.
constexpr const wchar_t* kRegularResource = L"TOLVO_FONT_REGULAR";
constexpr const wchar_t* kSemiboldResource = L"TOLVO_FONT_SEMIBOLD";
// Family names the embedded files carry. The semibold file names its GDI family "SmBld": a
// LOGFONT asking for "IBM Plex Sans SemiBold" would match nothing and fall back to another face.
constexpr const wchar_t* kPlexRegular = L"IBM Plex Sans";
constexpr const wchar_t* kPlexSemibold = L"IBM Plex Sans SmBld";

struct Faces {
  std::wstring regular = L"Segoe UI";
  std::wstring semibold = L"Segoe UI Semibold";
};

Faces& faces() {
  static Faces f;
  return f;
}

std::once_flag fontsOnce;

bool registerFont(HMODULE module, const wchar_t* name, auto* addFont) {
  HRSRC res = ::FindResourceW(module, name, RT_RCDATA);
  if (!res) return false;
  HGLOBAL data = ::LoadResource(module, res);
  const DWORD size = ::SizeofResource(module, res);
  void* bytes = data ? ::LockResource(data) : nullptr;
  if (!bytes || size == 0) return false;
  DWORD count = 0;
  // The fonts stay registered for the life of the process, like the fonts made from them.
  HANDLE h = addFont(bytes, size, nullptr, &count);
  return h != nullptr && count > 0;
}

template <typename K, typename V>
struct Cache {
  std::mutex mu;
  std::map<K, V> items;  // guarded by mu
};

}  // namespace

int systemDpi() {
  static const int dpi = [] {
    using Fn = UINT(WINAPI*)();
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForSystem")));
    return fn ? static_cast<int>(fn()) : 0;
  }();
  return dpi;
}

int dpiScale(int v) {
  const int dpi = systemDpi();
  return dpi > 0 ? scaleForDpi(v, dpi) : v;
}

bool loadUIFonts() {
  static bool loaded = false;
  std::call_once(fontsOnce, [] {
    using AddFn = HANDLE(WINAPI*)(PVOID, DWORD, PVOID, DWORD*);
    auto add = reinterpret_cast<AddFn>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"gdi32.dll"), "AddFontMemResourceEx")));
    if (!add) return;
    HMODULE module = ::GetModuleHandleW(nullptr);
    if (!registerFont(module, kRegularResource, add)) return;
    if (!registerFont(module, kSemiboldResource, add)) return;
    faces().regular = kPlexRegular;
    faces().semibold = kPlexSemibold;
    loaded = true;
  });
  return loaded;
}

std::wstring regularFace() {
  loadUIFonts();
  return faces().regular;
}

std::wstring semiboldFace() {
  loadUIFonts();
  return faces().semibold;
}

HBRUSH brush(Colour c) {
  static Cache<Colour, HBRUSH> cache;
  std::lock_guard lock(cache.mu);
  auto [it, fresh] = cache.items.try_emplace(c, nullptr);
  if (fresh) it->second = ::CreateSolidBrush(gdi(c));
  return it->second;
}

HPEN pen(Colour c, int width) {
  static Cache<std::pair<Colour, int>, HPEN> cache;
  std::lock_guard lock(cache.mu);
  auto [it, fresh] = cache.items.try_emplace({c, width}, nullptr);
  if (fresh) it->second = ::CreatePen(PS_SOLID, width, gdi(c));
  return it->second;
}

HFONT uiFont(int size, bool semibold) {
  const std::wstring face = semibold ? semiboldFace() : regularFace();
  static Cache<std::pair<int, bool>, HFONT> cache;
  std::lock_guard lock(cache.mu);
  auto [it, fresh] = cache.items.try_emplace({size, semibold}, nullptr);
  if (fresh) {
    LOGFONTW lf{};
    lf.lfHeight = -dpiScale(size);  // negative: character height without internal leading
    lf.lfWeight = FW_NORMAL;
    lf.lfCharSet = DEFAULT_CHARSET;
    lf.lfQuality = CLEARTYPE_QUALITY;
    face.copy(lf.lfFaceName, LF_FACESIZE - 1);
    it->second = ::CreateFontIndirectW(&lf);
    if (!it->second) it->second = static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
  }
  return it->second;
}

int textWidth(HFONT font, std::wstring_view text) {
  if (text.empty()) return 0;
  win::WindowDC dc(nullptr);
  if (!dc) return 0;
  win::Selection sel(dc.get(), font);
  SIZE sz{};
  ::GetTextExtentPoint32W(dc.get(), text.data(), static_cast<int>(text.size()), &sz);
  return sz.cx;
}

void fillRect(HDC dc, RECT r, Colour c) {
  ::FillRect(dc, &r, brush(c));
}

void roundRect(HDC dc, RECT r, int radius, Colour fill, Colour outline) {
  win::Selection b(dc, brush(fill));
  win::Selection p(dc, pen(outline, 1));
  ::RoundRect(dc, r.left, r.top, r.right, r.bottom, 2 * radius, 2 * radius);
}

void outlineRound(HDC dc, RECT r, int radius, Colour c, int width) {
  win::Selection b(dc, ::GetStockObject(HOLLOW_BRUSH));
  win::Selection p(dc, pen(c, width));
  ::RoundRect(dc, r.left, r.top, r.right, r.bottom, 2 * radius, 2 * radius);
}

void dot(HDC dc, int cx, int cy, int r, Colour c) {
  win::Selection b(dc, brush(c));
  win::Selection p(dc, pen(c, 1));
  ::Ellipse(dc, cx - r, cy - r, cx + r + 1, cy + r + 1);
}

void line(HDC dc, int x1, int y1, int x2, int y2, Colour c, int width) {
  win::Selection p(dc, pen(c, width));
  ::MoveToEx(dc, x1, y1, nullptr);
  ::LineTo(dc, x2, y2);
}

// The embedded faces have no glyphs for some symbols the engine's texts use ("●" of the
// recording notice); such a text is drawn in the system face of the same size and weight rather
// than with empty boxes.
HFONT fontWithGlyphsFor(HDC dc, HFONT font, std::wstring_view text) {
  if (text.empty()) return font;
  std::vector<WORD> glyphs(text.size());
  if (::GetGlyphIndicesW(dc, text.data(), static_cast<int>(text.size()), glyphs.data(),
                         GGI_MARK_NONEXISTING_GLYPHS) == GDI_ERROR) {
    return font;
  }
  bool missing = false;
  for (std::size_t i = 0; i < text.size() && !missing; ++i) {
    missing = glyphs[i] == 0xFFFF && text[i] >= L' ';  // line breaks have no glyph anywhere
  }
  if (!missing) return font;
  LOGFONTW lf{};
  if (::GetObjectW(font, sizeof lf, &lf) != sizeof lf) return font;
  const std::wstring face = lf.lfFaceName;
  std::wstring system;
  if (face == kPlexRegular) system = L"Segoe UI";
  if (face == kPlexSemibold) system = L"Segoe UI Semibold";
  if (system.empty()) return font;
  static Cache<std::pair<LONG, std::wstring>, HFONT> cache;
  std::lock_guard lock(cache.mu);
  auto [it, fresh] = cache.items.try_emplace({lf.lfHeight, system}, nullptr);
  if (fresh) {
    std::fill(std::begin(lf.lfFaceName), std::end(lf.lfFaceName), L'\0');
    system.copy(lf.lfFaceName, LF_FACESIZE - 1);
    it->second = ::CreateFontIndirectW(&lf);
  }
  return it->second ? it->second : font;
}

int drawText(HDC dc, std::wstring_view text, RECT r, HFONT font, Colour c, UINT flags) {
  HFONT use = font;
  {
    win::Selection probe(dc, font);
    use = fontWithGlyphsFor(dc, font, text);
  }
  win::Selection f(dc, use);
  ::SetBkMode(dc, TRANSPARENT);
  ::SetTextColor(dc, gdi(c));
  std::wstring copy(text);  // DrawTextW may write into the text with DT_MODIFYSTRING
  return ::DrawTextW(dc, copy.data(), static_cast<int>(copy.size()), &r, flags | DT_NOPREFIX);
}

void logoMark(HDC dc, int x, int y, int s) {
  // Positions are in 26ths of the tile, truncated to whole pixels.
  auto at = [s](double v) { return static_cast<int>(v * s / 26.0); };
  roundRect(dc, {x, y, x + s, y + s}, s / 4, kBlue, kBlue);
  const int w = std::max(1, at(1.9));
  outlineRound(dc, {x + at(6), y + at(7), x + at(20), y + at(16.5)}, at(1.5), kWhite, w);
  line(dc, x + at(13), y + at(16.5), x + at(13), y + at(19.5), kWhite, w);
  line(dc, x + at(9.5), y + at(19.5), x + at(16.5), y + at(19.5), kWhite, w);
}

int pill(HDC dc, int right, int centreY, std::wstring_view label, Colour text, Colour bg) {
  HFONT font = uiFont(12, true);
  const int t = textWidth(font, label);
  const int p = dpiScale(10), r = dpiScale(3), h = dpiScale(24), gap = dpiScale(6);
  const int width = p + 2 * r + gap + t + p;
  const int top = centreY - h / 2;
  const int left = right - width;
  roundRect(dc, {left, top, right, top + h}, h / 2, bg, bg);
  dot(dc, left + p + r, centreY, r, text);
  drawText(dc, label, {right - t - p, top, right, top + h}, font, text,
           DT_SINGLELINE | DT_VCENTER | DT_LEFT);
  return width;
}

int btnWidth(std::wstring_view text, BtnKind kind, int min) {
  return std::max(textWidth(uiFont(14, kind != BtnKind::Secondary), text) + 2 * dpiScale(16),
                  dpiScale(min));
}

HWND Buttons::create(HINSTANCE inst, std::wstring_view text, BtnKind kind, int id, int x, int y,
                     int w, int h, bool visible) {
  const std::wstring label(text);
  DWORD style = WS_CHILD | WS_TABSTOP | BS_OWNERDRAW | (visible ? WS_VISIBLE : 0);
  HWND b = ::CreateWindowExW(0, L"BUTTON", label.c_str(), style, x, y, w, h, owner_,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), inst, nullptr);
  if (!b) return nullptr;
  kinds_[b] = kind;
  ::SendMessageW(b, WM_SETFONT, reinterpret_cast<WPARAM>(uiFont(14, kind != BtnKind::Secondary)),
                 FALSE);
  return b;
}

bool Buttons::draw(const DRAWITEMSTRUCT& item) {
  auto it = kinds_.find(item.hwndItem);
  if (it == kinds_.end()) return false;
  HDC dc = item.hDC;
  const RECT r = item.rcItem;
  const bool pressed = item.itemState & ODS_SELECTED;
  const bool disabled = item.itemState & ODS_DISABLED;
  const bool focused = item.itemState & ODS_FOCUS;
  const bool noFocusRect = item.itemState & ODS_NOFOCUSRECT;
  const bool hot = item.hwndItem == hot_;
  fillRect(dc, r, bg_);

  Colour fill = kWhite, outline = kOutline, text = kText;
  switch (it->second) {
    case BtnKind::Primary:
      fill = outline = pressed ? kBluePressed : hot ? kBlueHot : kBlue;
      text = kWhite;
      break;
    case BtnKind::Danger:
      fill = outline = pressed ? kDangerPressed : hot ? kDangerHot : kDanger;
      text = kWhite;
      break;
    case BtnKind::Secondary:
      outline = (hot && !pressed) ? kBlue : kOutline;
      fill = pressed ? kLine : hot ? kSecondaryHot : kWhite;
      text = kText;
      break;
  }
  if (disabled) {
    fill = kDisabledFill;
    outline = kLine;
    text = kMuted;
  }
  const int radius = dpiScale(8);
  roundRect(dc, {r.left, r.top, r.right - 1, r.bottom - 1}, radius, fill, outline);
  if (focused && !noFocusRect) {
    const int in = dpiScale(3);
    outlineRound(dc, {r.left + in, r.top + in, r.right - 1 - in, r.bottom - 1 - in},
                 radius - in / 2, it->second == BtnKind::Secondary ? kBlue : kWhite, 1);
  }
  RECT tr = r;
  if (pressed) ::OffsetRect(&tr, 0, dpiScale(1));
  auto font = reinterpret_cast<HFONT>(::SendMessageW(item.hwndItem, WM_GETFONT, 0, 0));
  if (!font) font = uiFont(14, it->second != BtnKind::Secondary);
  drawText(dc, windowText(item.hwndItem), tr, font, text, DT_SINGLELINE | DT_CENTER | DT_VCENTER);
  return true;
}

bool Buttons::setCursor(HWND over) {
  if (!kinds_.contains(over)) {
    setHot(nullptr);
    return false;
  }
  ::SetCursor(::LoadCursorW(nullptr, IDC_HAND));
  setHot(over);
  return true;
}

void Buttons::setHot(HWND b) {
  if (b == hot_) return;
  if (hot_) ::InvalidateRect(hot_, nullptr, FALSE);
  hot_ = b;
  if (b) {
    ::InvalidateRect(b, nullptr, FALSE);
    ::SetTimer(owner_, kHoverTimer, 120, nullptr);
  } else {
    ::KillTimer(owner_, kHoverTimer);
  }
}

void Buttons::tick() {
  if (!hot_) {
    ::KillTimer(owner_, kHoverTimer);
    return;
  }
  POINT pt{};
  RECT wr{};
  // PtInRect counts the left and top edges in and the right and bottom ones out.
  if (!::GetCursorPos(&pt) || !::GetWindowRect(hot_, &wr) || !::PtInRect(&wr, pt)) {
    setHot(nullptr);
  }
}

void paintBuffered(HWND hwnd, const std::function<void(HDC, int, int)>& paint) {
  PAINTSTRUCT ps;
  HDC dc = ::BeginPaint(hwnd, &ps);
  if (!dc) return;
  RECT rc{};
  ::GetClientRect(hwnd, &rc);
  const int w = rc.right - rc.left, h = rc.bottom - rc.top;
  win::MemDC mem(::CreateCompatibleDC(dc));
  win::Bitmap bmp(mem ? ::CreateCompatibleBitmap(dc, w, h) : nullptr);
  if (mem && bmp) {
    {
      win::Selection sel(mem.get(), bmp.get());
      paint(mem.get(), w, h);
      ::BitBlt(dc, 0, 0, w, h, mem.get(), 0, 0, SRCCOPY);
    }
  } else {
    paint(dc, w, h);
  }
  ::EndPaint(hwnd, &ps);
}

std::wstring windowText(HWND hwnd) {
  const int n = ::GetWindowTextLengthW(hwnd);
  if (n <= 0) return {};
  std::wstring s(static_cast<std::size_t>(n) + 1, L'\0');
  const int got = ::GetWindowTextW(hwnd, s.data(), n + 1);
  s.resize(static_cast<std::size_t>(std::max(got, 0)));
  return s;
}

void styleCaption(HWND hwnd) {
  using SetFn = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
  static const SetFn set = [] {
    HMODULE dwm = ::LoadLibraryW(L"dwmapi.dll");
    return dwm ? reinterpret_cast<SetFn>(
                     reinterpret_cast<void*>(::GetProcAddress(dwm, "DwmSetWindowAttribute")))
               : nullptr;
  }();
  if (!set) return;
  // Caption colour, caption text colour and border colour (attributes 35, 36 and 34).
  const COLORREF caption = gdi(kWhite), text = gdi(kText), border = gdi(kOutline);
  set(hwnd, 35, &caption, sizeof caption);
  set(hwnd, 36, &text, sizeof text);
  set(hwnd, 34, &border, sizeof border);
}

SIZE windowSizeFor(int w, int h, DWORD style, DWORD exStyle) {
  RECT r{0, 0, w, h};
  if (!::AdjustWindowRectEx(&r, style, FALSE, exStyle)) return {w + 16, h + 39};
  return {r.right - r.left, r.bottom - r.top};
}

void bringToFront(HWND hwnd, HWND focus) {
  ::SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
  const DWORD self = ::GetCurrentThreadId();
  HWND fg = ::GetForegroundWindow();
  const DWORD other = fg ? ::GetWindowThreadProcessId(fg, nullptr) : 0;
  // The foreground lock lets a thread raise its window only while it shares the input of the
  // thread that owns the foreground.
  const bool attach = other != 0 && other != self && ::AttachThreadInput(self, other, TRUE);
  ::BringWindowToTop(hwnd);
  ::SetForegroundWindow(hwnd);
  if (focus) ::SetFocus(focus);
  if (attach) ::AttachThreadInput(self, other, FALSE);
}

int messageBox(std::wstring_view text, UINT flags) {
  const std::wstring t(text);
  return ::MessageBoxW(nullptr, t.c_str(), kBrandTitle, flags);
}

}  // namespace tolvo::platform::ui
