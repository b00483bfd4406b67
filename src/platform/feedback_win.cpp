/*
 * Shows a modal-style feedback form on the calling thread and returns when its window is gone.
 * runFeedback keeps the state on its stack, build creates the window and controls, and a message
 * loop feeds feedbackProc, which passes each message to the state's proc. submit checks the form
 * and hands a task to the caller's spawn function; the task reports back only by posting a message
 * to the window. Closing by button, caption or timer leads to WM_DESTROY, whose quit message ends
 * the loop.
 */
#include "platform/feedback_win.h"

#include <array>
#include <map>
#include <memory>
#include <vector>

#include "base/text.h"
#include "platform/drawkit_win.h"
#include "platform/ui_rules.h"

namespace tolvo::platform {
namespace {

using ui::dpiScale;

// Posted by the delivery task so that its result is handled on the window's own thread.
constexpr UINT kMsgDelivered = WM_APP + 0x10;
constexpr UINT kMsgFailed = WM_APP + 0x11;
// These ids must differ from Buttons::kHoverTimer (7): WM_TIMER treats every other id as a signal
// to close.
constexpr UINT_PTR kIdleTimer = 1;
constexpr UINT_PTR kDoneTimer = 2;
// Used both to work out the outer size and to create the window; the two must agree or the client
// area would not be the size laid out. Without a sizing border the fixed layout cannot be resized.
constexpr DWORD kStyle = WS_CAPTION | WS_SYSMENU;

// State of the one window that runFeedback shows. `params` is borrowed and must last until the
// loop ends. The handles are null until build fills them in, and a control that could not be
// created stays null.
struct FeedbackWin {
  const FeedbackParams* params = nullptr;
  std::function<base::Status(const FeedbackForm&)> sendFn;
  HWND hwnd = nullptr;
  HWND head = nullptr, info = nullptr;
  HWND name = nullptr, company = nullptr, edit = nullptr;
  HWND send = nullptr, close = nullptr;
  std::vector<HWND> labels;
  // Written by the delivery task before it posts the failure, read after it arrives.
  std::shared_ptr<std::string> errText = std::make_shared<std::string>();
  bool sending = false;
  bool done = false;
  ui::Buttons btns;
  // The frame drawn around each input, in client pixels. Its keys also tell the inputs from the
  // labels when focus and colour messages arrive.
  std::map<HWND, RECT> boxes;
  HWND focus = nullptr;

  std::array<HWND, 5> cycle() const { return {name, company, edit, send, close}; }
  void setInfo(std::wstring_view text) {
    const std::wstring t(text);
    ::SetWindowTextW(info, t.c_str());
  }
  // Includes Close, so during a delivery only the caption or a timer closes the window.
  void enableAll(bool on) {
    for (HWND h : {name, company, edit, send, close}) ::EnableWindow(h, on);
  }
  void submit();
  void paint(HDC dc, int w, int h);
  LRESULT proc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
};

// Reads and checks the boxes, then locks the form and starts the delivery. The form is opened
// again by kMsgFailed, never here.
void FeedbackWin::submit() {
  if (sending) return;
  const ui::FeedbackCheck c =
      ui::checkFeedback(base::narrow(ui::windowText(name)), base::narrow(ui::windowText(company)),
                        base::narrow(ui::windowText(edit)));
  if (c.firstEmpty) {
    setInfo(base::wide(ui::kFeedbackFillIn));
    HWND box = *c.firstEmpty == ui::FeedbackField::Name      ? name
               : *c.firstEmpty == ui::FeedbackField::Company ? company
                                                             : edit;
    ::SetFocus(box);
    return;
  }
  sending = true;
  ::InvalidateRect(hwnd, nullptr, FALSE);
  enableAll(false);
  setInfo(L"Enviando…");
  // A multi-line EDIT control separates lines with CR LF, so the comment goes through lfOnly
  // before it is sent.
  FeedbackForm form{c.name, c.company, ui::lfOnly(c.comment)};
  // Captures copies and no `this`: the window can close mid-delivery, runFeedback then returns and
  // its FeedbackWin is gone. The shared error string stays alive for the task, and a post to a
  // destroyed window simply fails.
  auto task = [send = sendFn, form = std::move(form), err = errText, to = hwnd] {
    base::Status st = send ? send(form) : base::Status{};
    if (st) {
      ::PostMessageW(to, kMsgDelivered, 0, 0);
    } else {
      *err = st.error().text();
      ::PostMessageW(to, kMsgFailed, 0, 0);
    }
  };
  // With no spawn function, or when it refuses, the task does not run, so the failure is posted
  // from here and takes the same path as a failed delivery.
  if (!params->spawn || !params->spawn(task)) {
    *errText = "no se ha podido iniciar el envío";
    ::PostMessageW(hwnd, kMsgFailed, 0, 0);
  }
}

void FeedbackWin::paint(HDC dc, int w, int h) {
  using namespace ui;
  // Must cover the whole area, since WM_ERASEBKGND leaves the old contents in place.
  fillRect(dc, {0, 0, w, h}, kWindowBg);
  logoMark(dc, dpiScale(24), dpiScale(22), dpiScale(28));
  if (done) return;
  const int radius = dpiScale(8);
  for (const auto& [box, r] : boxes) {
    // The focused box gets two outlines, the second one pixel further in, for a border two pixels
    // thick.
    if (box == focus) {
      roundRect(dc, r, radius, kWhite, kBlue);
      RECT in = r;
      ::InflateRect(&in, -1, -1);
      outlineRound(dc, in, radius - 1, kBlue, 1);
    } else if (sending) {
      roundRect(dc, r, radius, kDisabledFill, kLine);
    } else {
      roundRect(dc, r, radius, kWhite, kOutline);
    }
  }
}

// Messages that leave the switch by `break` go on to DefWindowProcW. It uses `h` rather than
// `hwnd`, because the first messages arrive while CreateWindowExW is still running and `hwnd` is
// not yet set.
LRESULT FeedbackWin::proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case kMsgDelivered:
      // From here paint draws no frames, matching the controls hidden below. Heading, message and
      // Close remain, and the done timer closes the window.
      done = true;
      ::InvalidateRect(h, nullptr, FALSE);
      setInfo(L"¡Gracias! Hemos recibido tu comentario.");
      for (HWND c : {name, company, edit, send}) ::ShowWindow(c, SW_HIDE);
      for (HWND l : labels) ::ShowWindow(l, SW_HIDE);
      ::EnableWindow(close, TRUE);
      ::SetTimer(h, kDoneTimer, static_cast<UINT>(params->done.count()), nullptr);
      return 0;
    case kMsgFailed:
      sending = false;
      ::InvalidateRect(h, nullptr, FALSE);
      setInfo(L"No se ha podido enviar el comentario (" + base::wide(*errText) +
              L"). Puedes intentarlo de nuevo.");
      enableAll(true);
      return 0;
    case WM_COMMAND: {
      const int id = LOWORD(wp);
      if (id == kIdFeedbackSend) {
        submit();
        return 0;
      }
      if (id == kIdFeedbackClose) {
        ::DestroyWindow(h);
        return 0;
      }
      auto ctl = reinterpret_cast<HWND>(lp);
      // The EDIT controls report focus through WM_COMMAND. A kill-focus clears `focus` only if it
      // still names that box, so it cannot undo a newer set-focus.
      if (boxes.contains(ctl) && (HIWORD(wp) == EN_SETFOCUS || HIWORD(wp) == EN_KILLFOCUS)) {
        if (HIWORD(wp) == EN_SETFOCUS) {
          focus = ctl;
        } else if (focus == ctl) {
          focus = nullptr;
        }
        ::InvalidateRect(h, nullptr, FALSE);
        return 0;
      }
      break;
    }
    case WM_CLOSE:
      ::DestroyWindow(h);
      return 0;
    case WM_TIMER:
      if (wp == ui::Buttons::kHoverTimer) {
        btns.tick();
      } else {
        ::DestroyWindow(h);  // ten minutes open, or the pause after a delivery
      }
      return 0;
    case WM_SETCURSOR:
      if (btns.setCursor(reinterpret_cast<HWND>(wp))) return TRUE;
      break;
    case WM_ERASEBKGND:
      // Claims the background is erased; paintBuffered covers it all in one go, which avoids
      // flicker.
      return 1;
    case WM_DRAWITEM:
      if (btns.draw(*reinterpret_cast<const DRAWITEMSTRUCT*>(lp))) return TRUE;
      break;
    case WM_PAINT:
      ui::paintBuffered(h, [this](HDC dc, int w, int hh) { paint(dc, w, hh); });
      return 0;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT: {
      auto ctl = reinterpret_cast<HWND>(lp);
      auto dc = reinterpret_cast<HDC>(wp);
      // Input boxes stay white while disabled (they then ask for the static colours).
      const bool box = boxes.contains(ctl);
      ::SetTextColor(dc, ui::gdi(ctl == info ? ui::kDetail : ui::kText));
      ::SetBkColor(dc, ui::gdi(box ? ui::kWhite : ui::kWindowBg));
      // The system uses this brush after the call returns and does not free it, which suits the
      // kit's cached brushes.
      return reinterpret_cast<LRESULT>(ui::brush(box ? ui::kWhite : ui::kWindowBg));
    }
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
  }
  return ::DefWindowProcW(h, msg, wp, lp);
}

// Ties the window to its state: CreateWindowExW passes the FeedbackWin pointer, WM_NCCREATE stores
// it, and later messages read it back. Messages that come before WM_NCCREATE find no state and get
// the default handling.
LRESULT CALLBACK feedbackProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    ::SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<FeedbackWin*>(::GetWindowLongPtrW(h, GWLP_USERDATA));
  return self ? self->proc(h, msg, wp, lp) : ::DefWindowProcW(h, msg, wp, lp);
}

// Creates a visible child at `r`, given in client pixels, so `f.hwnd` must already exist. The text
// is copied first because a string_view need not end in a null. Returns null on failure.
HWND child(FeedbackWin& f, const wchar_t* cls, std::wstring_view text, DWORD style, RECT r, int id,
           HFONT font) {
  const std::wstring t(text);
  HWND c =
      ::CreateWindowExW(0, cls, t.c_str(), WS_CHILD | WS_VISIBLE | style, r.left, r.top,
                        r.right - r.left, r.bottom - r.top, f.hwnd,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), f.params->inst, nullptr);
  if (c) ::SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return c;
}

// False only when the main window cannot be made.
bool build(FeedbackWin& f, const std::string& heading) {
  const FeedbackParams& p = *f.params;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &feedbackProc;
  wc.hInstance = p.inst;
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.hIcon = p.icon;
  wc.hIconSm = p.iconSm;
  wc.lpszClassName = kFeedbackClass;
  ::RegisterClassExW(&wc);  // once per process; later calls find it registered

  const int W = dpiScale(500), H = dpiScale(492);
  const SIZE outer = ui::windowSizeFor(W, H, kStyle, WS_EX_TOPMOST);
  // Starts as the full primary screen, which stands if the work area cannot be read. The window is
  // centred in it: a work width of 1920 and an outer width of 520 give x = 700.
  RECT work{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int x = work.left + (work.right - work.left - outer.cx) / 2;
  const int y = work.top + (work.bottom - work.top - outer.cy) / 2;
  f.hwnd = ::CreateWindowExW(WS_EX_TOPMOST, kFeedbackClass, ui::kBrandTitle, kStyle, x, y, outer.cx,
                             outer.cy, nullptr, nullptr, p.inst, &f);
  if (!f.hwnd) return false;
  ui::styleCaption(f.hwnd);
  f.btns.init(f.hwnd, ui::kWindowBg);

  const int m = dpiScale(24), c = W - 2 * m;
  HFONT text = ui::uiFont(14, false);
  f.head = child(f, L"STATIC", base::wide(heading), SS_LEFT,
                 {m + dpiScale(40), dpiScale(20), m + c, dpiScale(20) + dpiScale(30)},
                 kIdFeedbackHead, ui::uiFont(18, true));
  f.info =
      child(f, L"STATIC",
            L"¿Quieres dejarnos un comentario sobre la atención recibida? Es opcional y lo "
            L"leerá el equipo de soporte de Quesna.",
            SS_LEFT, {m, dpiScale(66), m + c, dpiScale(66) + dpiScale(44)}, kIdFeedbackInfo, text);
  // Unscaled positions from the top of the client area; `limit` is the most text the box accepts
  // from typing.
  struct Field {
    const wchar_t* label;
    int labelY, frameY, frameH, id, limit;
    bool multi;
  };
  const Field fields[] = {
      {L"Nombre y apellidos *", 116, 138, 38, kIdFeedbackName, 100, false},
      {L"Empresa *", 186, 208, 38, kIdFeedbackCompany, 100, false},
      {L"Comentario *", 256, 278, 128, kIdFeedbackComment, 2000, true},
  };
  // Matches `fields` by index, so the two must keep the same order.
  HWND* slots[] = {&f.name, &f.company, &f.edit};
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    const Field& fd = fields[i];
    const int ly = dpiScale(fd.labelY);
    f.labels.push_back(
        child(f, L"STATIC", fd.label, SS_LEFT, {m, ly, m + c, ly + dpiScale(20)}, -1, text));
    const RECT frame{m, dpiScale(fd.frameY), m + c, dpiScale(fd.frameY) + dpiScale(fd.frameH)};
    // At 96 DPI the text runs from 34 to 470 inside a frame from 24 to 476. Top and bottom depend
    // on the kind of box: a one-line box is centred, 138 + (38 - 22) / 2 = 146.
    RECT er{m + dpiScale(10), 0, m + dpiScale(10) + c - dpiScale(16), 0};
    DWORD style = WS_TABSTOP;
    if (fd.multi) {
      er.top = frame.top + dpiScale(8);
      er.bottom = frame.bottom - dpiScale(8);
      // ES_WANTRETURN makes Enter break the line; moveFocus lets that key through for this box.
      style |= ES_MULTILINE | ES_WANTRETURN | ES_AUTOVSCROLL | WS_VSCROLL;
    } else {
      const int eh = dpiScale(22);
      er.top = frame.top + (frame.bottom - frame.top - eh) / 2;
      er.bottom = er.top + eh;
      style |= ES_AUTOHSCROLL;
    }
    HWND e = child(f, L"EDIT", L"", style, er, fd.id, text);
    // A null handle must not become a key in `boxes`, where it would pass for an input.
    if (e) {
      ::SendMessageW(e, EM_SETLIMITTEXT, fd.limit, 0);
      f.boxes[e] = frame;
    }
    *slots[i] = e;
  }
  // Placed from the bottom right corner: at 96 DPI the top is 492 - 24 - 38 = 430, with Send 8 to
  // the left of Close.
  const int bh = dpiScale(38), by = H - dpiScale(24) - bh;
  const int cw = ui::btnWidth(L"Cerrar", ui::BtnKind::Secondary, 96);
  const int cx = W - m - cw;
  f.close = f.btns.create(p.inst, L"Cerrar", ui::BtnKind::Secondary, kIdFeedbackClose, cx, by, cw,
                          bh, true);
  const int sw = ui::btnWidth(L"Enviar comentario", ui::BtnKind::Primary, 0);
  f.send = f.btns.create(p.inst, L"Enviar comentario", ui::BtnKind::Primary, kIdFeedbackSend,
                         cx - dpiScale(8) - sw, by, sw, bh, true);
  return true;
}

// Tab and Enter move along the form; true when the key was used up here.
bool moveFocus(FeedbackWin& f, const MSG& msg) {
  if (msg.message != WM_KEYDOWN) return false;
  const bool tab = msg.wParam == VK_TAB;
  const bool inLine = msg.hwnd == f.name || msg.hwnd == f.company;
  if (!tab && !(msg.wParam == VK_RETURN && inLine)) return false;
  const auto cycle = f.cycle();
  for (std::size_t i = 0; i < cycle.size(); ++i) {
    // The null test keeps a control that failed to be created from matching a message that has no
    // window.
    if (cycle[i] != msg.hwnd || !msg.hwnd) continue;
    // A negative key state means the key is down. Shift matters for Tab alone; Enter goes forward
    // regardless.
    const bool back = tab && ::GetKeyState(VK_SHIFT) < 0;
    // Wraps at both ends: back from name gives (0 + 5 - 1) % 5 = 4, close, and forward from close
    // gives 0, name.
    const std::size_t next = back ? (i + cycle.size() - 1) % cycle.size() : (i + 1) % cycle.size();
    ::SetFocus(cycle[next]);
    return true;  // Tab, and Enter in a one-line box, go no further
  }
  return false;
}

}  // namespace

// Blocks until the window is closed. If it cannot be created, a warning is logged when there is a
// log, and the call returns without showing anything.
void runFeedback(const FeedbackParams& params, const std::string& heading,
                 std::function<base::Status(const FeedbackForm&)> submit) {
  // The window holds a pointer to this local, so it must outlive the window; the loop normally
  // ends only after WM_DESTROY.
  FeedbackWin f;
  f.params = &params;
  f.sendFn = std::move(submit);
  if (!build(f, heading)) {
    if (params.log) params.log->warn("no se ha podido crear la ventana de opinión");
    return;
  }
  ::SetTimer(f.hwnd, kIdleTimer, static_cast<UINT>(params.idle.count()), nullptr);
  ::ShowWindow(f.hwnd, SW_SHOW);
  ui::bringToFront(f.hwnd, f.name);
  MSG msg;
  // GetMessageW gives 0 on the quit message and -1 on an error; both end the loop.
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // A key used up by moveFocus is neither translated nor dispatched, so the box never receives
    // its tab or return character.
    if (moveFocus(f, msg)) continue;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

}  // namespace tolvo::platform
