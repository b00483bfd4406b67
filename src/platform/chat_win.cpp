// The chat window of the session window: created on first use, hidden rather than closed, and
// destroyed with the session window.
#include <windows.h>

#include <commctrl.h>
#include <richedit.h>

#include "base/text.h"
#include "platform/ui_win.h"

namespace tolvo::platform {
namespace {

constexpr const wchar_t* kChatClass = L"TolvoLumboChat";
constexpr DWORD kChatStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr const wchar_t* kHint =
    L"Aquí verás los mensajes del técnico. Para escribirle, usa la casilla de abajo y pulsa "
    L"Intro.";

// Character format of the rich control; sizes are 96-DPI pixels, 15 twips each.
CHARFORMATW newCharFormat(int size, bool semibold, ui::Colour colour) {
  CHARFORMATW cf{};
  cf.cbSize = sizeof cf;
  cf.dwMask = CFM_BOLD | CFM_FACE | CFM_COLOR | CFM_SIZE;
  cf.dwEffects = 0;
  cf.yHeight = size * 15;
  cf.crTextColor = ui::gdi(colour);
  cf.bCharSet = DEFAULT_CHARSET;
  const std::wstring face = semibold ? ui::semiboldFace() : ui::regularFace();
  face.copy(cf.szFaceName, LF_FACESIZE - 1);
  return cf;
}

void centreInWorkArea(HWND h) {
  RECT work{}, wr{};
  if (!::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0) || !::GetWindowRect(h, &wr)) return;
  const int w = wr.right - wr.left, hh = wr.bottom - wr.top;
  ::SetWindowPos(h, nullptr, work.left + (work.right - work.left - w) / 2,
                 work.top + (work.bottom - work.top - hh) / 2, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

bool WinUI::createChat() {
  using ui::dpiScale;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &WinUI::chatProc;
  wc.hInstance = inst_;
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = ui::brush(ui::kWindowBg);
  wc.hIcon = icon_;
  wc.hIconSm = iconSm_;
  wc.lpszClassName = kChatClass;
  ::RegisterClassExW(&wc);  // already registered by an earlier session is fine

  const std::wstring title = L"Chat con " + base::wide(tech_) + L" (Quesna)";
  const SIZE outer = ui::windowSizeFor(dpiScale(520), dpiScale(480), kChatStyle, WS_EX_TOPMOST);
  HWND h = ::CreateWindowExW(WS_EX_TOPMOST, kChatClass, title.c_str(), kChatStyle, CW_USEDEFAULT,
                             CW_USEDEFAULT, outer.cx, outer.cy, nullptr, nullptr, inst_, this);
  if (!h) {
    log_->warn("no se ha podido crear la ventana del chat");
    return false;
  }
  ui::styleCaption(h);
  chatBtns_ = {};
  chatBtns_.init(h, ui::kWindowBg);

  const int m = dpiScale(16), r = dpiScale(42), gap = dpiScale(8);
  const int w = ui::btnWidth(L"Enviar", ui::BtnKind::Primary, 104);
  RECT client{};
  ::GetClientRect(h, &client);
  const int W = client.right, H = client.bottom;
  chatBox_ = {m, H - m - r, W - m - w - gap, H - m};

  const DWORD logStyle =
      WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_READONLY | ES_AUTOVSCROLL | ES_MULTILINE;
  const int lx = m + dpiScale(6), ly = m + dpiScale(64) + dpiScale(6);
  const int lw = W - 2 * m - dpiScale(12);
  const int lh = chatBox_.top - dpiScale(12) - dpiScale(6) - ly;
  HWND log = nullptr;
  bool rich = false;
  if (opts_.richEdit && ::LoadLibraryW(L"Msftedit.dll")) {
    log = ::CreateWindowExW(0, MSFTEDIT_CLASS, L"", logStyle, lx, ly, lw, lh, h, nullptr, inst_,
                            nullptr);
    rich = log != nullptr;
  }
  if (!log) {
    log = ::CreateWindowExW(0, L"EDIT", L"", logStyle, lx, ly, lw, lh, h, nullptr, inst_, nullptr);
  }
  if (rich) {
    ::SendMessageW(log, EM_SETBKGNDCOLOR, 0, static_cast<LPARAM>(ui::gdi(ui::kWhite)));
    CHARFORMATW cf = newCharFormat(14, false, ui::kText);
    ::SendMessageW(log, EM_SETCHARFORMAT, SCF_ALL, reinterpret_cast<LPARAM>(&cf));
    RECT fr{};
    ::GetClientRect(log, &fr);
    ::InflateRect(&fr, -dpiScale(8), -dpiScale(4));
    ::SendMessageW(log, EM_SETRECT, 0, reinterpret_cast<LPARAM>(&fr));
  } else if (log) {
    ::SendMessageW(log, WM_SETFONT, reinterpret_cast<WPARAM>(ui::uiFont(14, false)), FALSE);
  }

  const int ih = dpiScale(22);
  HWND input = ::CreateWindowExW(
      0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL,
      chatBox_.left + dpiScale(12), chatBox_.top + (r - ih) / 2,
      chatBox_.right - chatBox_.left - dpiScale(24), ih, h, nullptr, inst_, nullptr);
  if (input) {
    ::SendMessageW(input, WM_SETFONT, reinterpret_cast<WPARAM>(ui::uiFont(14, false)), FALSE);
    // TRUE: the cue stays while the box has the focus and is empty.
    ::SendMessageW(input, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(L"Escribe un mensaje…"));
  }
  chatBtn_ = chatBtns_.create(inst_, L"Enviar", ui::BtnKind::Primary, kIdSendChat, W - m - w,
                              chatBox_.top, w, r, true);
  centreInWorkArea(h);
  {
    std::lock_guard lock(mu_);
    chatHwnd_ = h;
    chatLog_ = log;
    chatInput_ = input;
    chatRich_ = rich;
  }
  chatShown_ = 0;
  chatHint_ = false;
  chatFocus_ = false;
  return true;
}

LRESULT CALLBACK WinUI::chatProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    ::SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<WinUI*>(::GetWindowLongPtrW(h, GWLP_USERDATA));
  return self ? self->onChat(h, msg, wp, lp) : ::DefWindowProcW(h, msg, wp, lp);
}

LRESULT WinUI::onChat(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_PAINT:
      ui::paintBuffered(h, [this](HDC dc, int w, int hh) { paintChat(dc, w, hh); });
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_CLOSE:
      // Hidden, never destroyed by the user: the conversation stays for the next opening.
      ::ShowWindow(h, SW_HIDE);
      return 0;
    case WM_SETCURSOR:
      if (chatBtns_.setCursor(reinterpret_cast<HWND>(wp))) return TRUE;
      break;
    case WM_DRAWITEM:
      if (chatBtns_.draw(*reinterpret_cast<const DRAWITEMSTRUCT*>(lp))) return TRUE;
      break;
    case WM_TIMER:
      if (wp == ui::Buttons::kHoverTimer) {
        chatBtns_.tick();
        return 0;
      }
      break;
    case WM_COMMAND:
      if (LOWORD(wp) == kIdSendChat) {
        sendChat();
        if (chatInput_) ::SetFocus(chatInput_);
        return 0;
      }
      if (reinterpret_cast<HWND>(lp) == chatInput_ &&
          (HIWORD(wp) == EN_SETFOCUS || HIWORD(wp) == EN_KILLFOCUS)) {
        chatFocus_ = HIWORD(wp) == EN_SETFOCUS;
        RECT r = chatBox_;
        ::InflateRect(&r, 2, 2);
        ::InvalidateRect(h, &r, FALSE);
        return 0;
      }
      break;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC: {
      auto ctl = reinterpret_cast<HWND>(lp);
      if (ctl != chatInput_ && ctl != chatLog_) break;
      auto dc = reinterpret_cast<HDC>(wp);
      ::SetTextColor(dc, ui::gdi(ctl == chatLog_ && chatHint_ ? ui::kMuted : ui::kText));
      ::SetBkColor(dc, ui::gdi(ui::kWhite));
      return reinterpret_cast<LRESULT>(ui::brush(ui::kWhite));
    }
  }
  return ::DefWindowProcW(h, msg, wp, lp);
}

void WinUI::openChat(bool attention) {
  if (!chatHwnd_ && !createChat()) return;
  if (!::IsWindowVisible(chatHwnd_)) centreInWorkArea(chatHwnd_);
  ::ShowWindow(chatHwnd_, SW_SHOW);
  showChatText();
  ui::bringToFront(chatHwnd_, chatInput_);
  if (attention) {
    FLASHWINFO fi{sizeof fi, chatHwnd_, FLASHW_ALL, 1, 0};
    ::FlashWindowEx(&fi);
    ::MessageBeep(MB_ICONASTERISK);
  }
}

void WinUI::sendChat() {
  if (!chatInput_) return;
  const std::string text(base::trimSpace(base::narrow(ui::windowText(chatInput_))));
  if (text.empty()) return;
  ::SetWindowTextW(chatInput_, L"");
  {
    std::lock_guard lock(mu_);
    chatMsgs_.push_back({"Tú", text, true, std::chrono::system_clock::now()});
  }
  showChatText();
  // In the order typed, however long the engine takes over one line.
  if (ev_.onChat && !outbox_.send(text, ev_.onChat, tasks_)) {
    log_->warn("no se ha podido atender la ventana de la sesión");
  }
}

void WinUI::richAppend(std::wstring_view text, int size, bool semibold, ui::Colour colour) {
  GETTEXTLENGTHEX gl{GTL_NUMCHARS | GTL_PRECISE, 1200};
  const auto len = ::SendMessageW(chatLog_, EM_GETTEXTLENGTHEX, reinterpret_cast<WPARAM>(&gl), 0);
  CHARRANGE at{static_cast<LONG>(len), static_cast<LONG>(len)};
  ::SendMessageW(chatLog_, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&at));
  CHARFORMATW cf = newCharFormat(size, semibold, colour);
  ::SendMessageW(chatLog_, EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&cf));
  const std::wstring t(text);
  ::SendMessageW(chatLog_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(t.c_str()));
}

void WinUI::showChatText() {
  if (!chatLog_) return;
  std::vector<ui::ChatMsg> msgs;
  std::size_t from;
  {
    std::lock_guard lock(mu_);
    msgs = chatMsgs_;
    from = chatShown_;
    chatShown_ = msgs.size();
  }
  if (msgs.empty()) {
    if (chatHint_) return;
    if (chatRich_) {
      richAppend(kHint, 13, false, ui::kMuted);
    } else {
      ::SetWindowTextW(chatLog_, kHint);
    }
    chatHint_ = true;
    return;
  }
  if (chatHint_) {
    ::SetWindowTextW(chatLog_, L"");
    chatHint_ = false;
  }
  if (!chatRich_) {
    const std::wstring all = base::wide(ui::chatPlain(msgs));
    ::SetWindowTextW(chatLog_, all.c_str());
    const auto end = static_cast<LPARAM>(all.size());
    ::SendMessageW(chatLog_, EM_SETSEL, end, end);
    ::SendMessageW(chatLog_, EM_SCROLLCARET, 0, 0);
    return;
  }
  for (std::size_t i = from; i < msgs.size(); ++i) {
    const ui::ChatMsg& m = msgs[i];
    if (i > 0) richAppend(L"\r\n", 7, false, ui::kText);
    richAppend(base::wide(m.from), 13, true, m.mine ? ui::kDetail : ui::kBlue);
    richAppend(L"   " + base::wide(ui::clockText(m.at)) + L"\r\n", 12, false, ui::kMuted);
    richAppend(base::wide(ui::crlf(m.text)), 14, false, ui::kText);
  }
  ::SendMessageW(chatLog_, WM_VSCROLL, SB_BOTTOM, 0);
  ::SendMessageW(chatLog_, EM_SCROLLCARET, 0, 0);
}

void WinUI::paintChat(HDC dc, int w, int h) {
  using namespace ui;
  const int hh = dpiScale(64);
  fillRect(dc, {0, 0, w, h}, kWindowBg);
  fillRect(dc, {0, 0, w, hh}, kWhite);
  fillRect(dc, {0, hh - 1, w, hh}, kLine);

  const int d = dpiScale(36), ax = dpiScale(16), ay = (hh - d) / 2;
  const int r = d / 2;
  dot(dc, ax + r, ay + r, r, kBlue);
  drawText(dc, base::wide(initials(tech_)), {ax, ay, ax + d, ay + d}, uiFont(14, true), kWhite,
           DT_SINGLELINE | DT_CENTER | DT_VCENTER);
  const int tx = ax + d + dpiScale(12), right = w - dpiScale(16), mid = ay + r;
  drawText(dc, base::wide(tech_), {tx, ay - 1, right, mid + 1}, uiFont(15, true), kText,
           DT_SINGLELINE | DT_END_ELLIPSIS | DT_VCENTER);
  drawText(dc, L"Técnico de soporte de Quesna", {tx, mid + 1, right, ay + d + 2}, uiFont(13, false),
           kMuted, DT_SINGLELINE | DT_END_ELLIPSIS | DT_VCENTER);

  const int m = dpiScale(16);
  roundRect(dc, {m, hh + m, w - m, h - m - dpiScale(42) - dpiScale(12)}, dpiScale(10), kWhite,
            kLine);
  roundRect(dc, chatBox_, dpiScale(8), kWhite, chatFocus_ ? kBlue : kOutline);
  if (chatFocus_) {
    RECT in = chatBox_;
    ::InflateRect(&in, -1, -1);
    outlineRound(dc, in, dpiScale(8) - 1, kBlue, 1);
  }
}

}  // namespace tolvo::platform
