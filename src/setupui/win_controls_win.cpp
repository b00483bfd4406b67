#include "setupui/win_controls_win.h"

#include "base/text.h"
#include "platform/drawkit_win.h"

namespace tolvo::setupui::win {

HFONT font(int px, bool semibold) {
  const std::wstring face = semibold ? platform::ui::semiboldFace() : platform::ui::regularFace();
  return CreateFontW(-px, 0, 0, 0, semibold ? FW_SEMIBOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                     DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                     DEFAULT_PITCH | FF_DONTCARE, face.c_str());
}

HWND child(HWND parent, const wchar_t* cls, std::string_view text, DWORD style, DWORD ex, int x,
           int y, int w, int h, int id, HFONT font) {
  HWND c = CreateWindowExW(ex, cls, base::wide(text).c_str(), WS_CHILD | WS_VISIBLE | style, x, y,
                           w, h, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                           GetModuleHandleW(nullptr), nullptr);
  if (c && font) SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  return c;
}

void setText(HWND w, std::string_view text) {
  SetWindowTextW(w, base::wide(text).c_str());
}

std::string text(HWND w) {
  const int n = GetWindowTextLengthW(w);
  std::wstring s(std::size_t(n) + 1, L'\0');
  const int got = GetWindowTextW(w, s.data(), n + 1);
  s.resize(std::size_t(got > 0 ? got : 0));
  return base::narrow(s);
}

void registerClass(const wchar_t* name, WNDPROC proc) {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = inst;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.hIcon =
      static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(2), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE));
  wc.hIconSm = static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(2), IMAGE_ICON, 16, 16, 0));
  wc.lpszClassName = name;
  RegisterClassExW(&wc);  // a second registration fails harmlessly
}

HWND centredWindow(const wchar_t* cls, std::string_view title, DWORD style, DWORD ex, int w,
                   int h) {
  const int x = (GetSystemMetrics(SM_CXSCREEN) - w) / 2;
  const int y = (GetSystemMetrics(SM_CYSCREEN) - h) / 2;
  return CreateWindowExW(ex, cls, base::wide(title).c_str(), style, x, y, w, h, nullptr, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

void loop(HWND dialog) {
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    if (!IsDialogMessageW(dialog, &m)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }
}

bool closingMessage(HWND hwnd, UINT msg, WPARAM wp) {
  switch (msg) {
    case WM_COMMAND:
      if (LOWORD(wp) != IDCANCEL) return false;
      DestroyWindow(hwnd);
      return true;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return true;
    case WM_DESTROY:
      PostQuitMessage(0);
      return true;
    default:
      return false;
  }
}

}  // namespace tolvo::setupui::win
