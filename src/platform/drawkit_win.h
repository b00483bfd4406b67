// The small drawing kit of the session, chat and feedback windows: DPI scaling, cached GDI
// objects, rounded shapes, pills, the logo mark, owner-drawn buttons with hover, double-buffered
// painting and the window helpers they share. Colours are 0xRRGGBB; the kit swaps red and blue
// when it hands them to GDI.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/ui_rules.h"

namespace tolvo::platform::ui {

inline constexpr const wchar_t* kBrandTitle = L"Tolvo · Quesna Remote Support";

// The palette.
inline constexpr Colour kWindowBg = 0xF3F6FA;
inline constexpr Colour kWhite = 0xFFFFFF;
inline constexpr Colour kLine = 0xDCE3EC;  // header line, disabled outline, pressed secondary
inline constexpr Colour kBlue = 0x0B5CAD;
inline constexpr Colour kBlueHot = 0x0A4F96;
inline constexpr Colour kBluePressed = 0x083F78;
inline constexpr Colour kDanger = 0xB42318;
inline constexpr Colour kDangerHot = 0x9B1D14;
inline constexpr Colour kDangerPressed = 0x7F1810;
inline constexpr Colour kSecondaryHot = 0xE3EBF5;
inline constexpr Colour kOutline = 0xC6D0DC;  // secondary outline, window border
inline constexpr Colour kText = 0x13233A;
inline constexpr Colour kDetail = 0x2A3B52;
inline constexpr Colour kDisabledFill = 0xEEF3F9;
inline constexpr Colour kMuted = 0x56697F;  // disabled text, hints, times

inline COLORREF gdi(Colour c) {
  return RGB((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
}

// v scaled by the system DPI (never below its 96-DPI value); v when the DPI is unknown.
int dpiScale(int v);
// The system DPI the kit scales by (96 when unknown).
int systemDpi();

// Cached for the life of the process, never freed.
HBRUSH brush(Colour c);
HPEN pen(Colour c, int width);
// A font of dpiScale(size) pixels of character height, regular or semibold face.
HFONT uiFont(int size, bool semibold);
// The face names in use: Segoe UI until both embedded fonts are registered.
std::wstring regularFace();
std::wstring semiboldFace();
// Registers the two embedded fonts for this process (once); true when both are in use.
bool loadUIFonts();

int textWidth(HFONT font, std::wstring_view text);
void fillRect(HDC dc, RECT r, Colour c);
void roundRect(HDC dc, RECT r, int radius, Colour fill, Colour outline);
void outlineRound(HDC dc, RECT r, int radius, Colour c, int width);
void dot(HDC dc, int cx, int cy, int r, Colour c);
void line(HDC dc, int x1, int y1, int x2, int y2, Colour c, int width);
// `font`, or the system face of its size and weight when `font` (selected into `dc`) lacks a
// glyph of the text.
HFONT fontWithGlyphsFor(HDC dc, HFONT font, std::wstring_view text);
// Transparent text; "&" is never a prefix. Returns the height drawn.
int drawText(HDC dc, std::wstring_view text, RECT r, HFONT font, Colour c, UINT flags);
void logoMark(HDC dc, int x, int y, int s);
// A right-aligned pill centred on centreY; returns its width.
int pill(HDC dc, int right, int centreY, std::wstring_view label, Colour text, Colour bg);

enum class BtnKind { Secondary = 0, Primary = 1, Danger = 2 };
int btnWidth(std::wstring_view text, BtnKind kind, int min);

// A set of owner-drawn buttons belonging to one window, with hover tracking on timer 7.
class Buttons {
 public:
  static constexpr UINT_PTR kHoverTimer = 7;

  void init(HWND owner, Colour bg) {
    owner_ = owner;
    bg_ = bg;
  }
  HWND create(HINSTANCE inst, std::wstring_view text, BtnKind kind, int id, int x, int y, int w,
              int h, bool visible);
  // Paints one item; false when it is not one of this set.
  bool draw(const DRAWITEMSTRUCT& item);
  // On WM_SETCURSOR: true (hand cursor set, button hot) when `over` is one of the set.
  bool setCursor(HWND over);
  void setHot(HWND b);
  void tick();
  HWND hot() const { return hot_; }
  bool has(HWND b) const { return kinds_.contains(b); }
  bool empty() const { return kinds_.empty(); }

 private:
  std::map<HWND, BtnKind> kinds_;
  Colour bg_ = kWindowBg;
  HWND hot_ = nullptr;
  HWND owner_ = nullptr;
};

// The client area painted through one off-screen bitmap (directly when none can be made).
void paintBuffered(HWND hwnd, const std::function<void(HDC, int w, int h)>& paint);
std::wstring windowText(HWND hwnd);
void styleCaption(HWND hwnd);
SIZE windowSizeFor(int w, int h, DWORD style, DWORD exStyle);
void bringToFront(HWND hwnd, HWND focus);
int messageBox(std::wstring_view text, UINT flags);

}  // namespace tolvo::platform::ui
