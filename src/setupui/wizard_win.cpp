#include <windows.h>
// windows.h first
#include <commctrl.h>

#include <memory>
#include <vector>

#include "setupui/win_controls_win.h"
#include "setupui/window_ids.h"
#include "setupui/wizard.h"
#include "setupui/wizard_state.h"

#ifndef PBM_SETSTATE
#define PBM_SETSTATE (WM_USER + 16)
#endif
#ifndef PBST_ERROR
#define PBST_ERROR 2
#endif

namespace tolvo::setupui {
namespace {

constexpr const wchar_t* kClass = L"TolvoSetupWindow";
constexpr UINT kStepStarted = WM_APP + 0x32;
constexpr UINT kRunFinished = WM_APP + 0x33;
constexpr UINT_PTR kAutoDoneTimer = 1;
constexpr int kLeft = 24;
constexpr int kWidth = 476;

struct Window {
  explicit Window(const Page& p) : page(p), state(p) {}
  const Page& page;
  WizardState state;
  StepThread steps;
  WizardView shown;  // what the controls show now
  HWND hwnd = nullptr, heading = nullptr, intro = nullptr, progress = nullptr, label = nullptr,
       log = nullptr, primary = nullptr, cancel = nullptr;
  std::vector<HWND> options;
  HFONT body = nullptr, head = nullptr;
};

constexpr COLORREF kFailedBar = RGB(0xB4, 0x23, 0x18);

LRESULT CALLBACK paintFailedBar(HWND h, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR) {
  if (msg != WM_PAINT) return DefSubclassProc(h, msg, wp, lp);
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(h, &ps);
  RECT r;
  GetClientRect(h, &r);
  const int max = int(SendMessageW(h, PBM_GETRANGE, FALSE, 0));
  const int pos = int(SendMessageW(h, PBM_GETPOS, 0, 0));
  HBRUSH edge = CreateSolidBrush(RGB(0xBC, 0xBC, 0xBC));
  HBRUSH back = CreateSolidBrush(RGB(0xE6, 0xE6, 0xE6));
  HBRUSH bar = CreateSolidBrush(kFailedBar);
  FrameRect(dc, &r, edge);
  InflateRect(&r, -1, -1);
  FillRect(dc, &r, back);
  if (max > 0 && pos > 0) {
    RECT done = r;
    done.right = r.left + MulDiv(r.right - r.left, pos, max);
    FillRect(dc, &done, bar);
  }
  DeleteObject(edge);
  DeleteObject(back);
  DeleteObject(bar);
  EndPaint(h, &ps);
  return 0;
}

// The window procedure reaches the one running wizard through this.
Window* g_window = nullptr;

void apply(Window& w) {
  const WizardView& v = w.state.view();
  WizardView& s = w.shown;
  if (v.heading != s.heading) win::setText(w.heading, v.heading);
  if (v.intro != s.intro) win::setText(w.intro, v.intro);
  if (v.primary != s.primary) win::setText(w.primary, v.primary);
  if (v.stepLabel != s.stepLabel) win::setText(w.label, v.stepLabel);
  if (v.log != s.log) {
    win::setText(w.log, v.log);
    const int end = GetWindowTextLengthW(w.log);
    SendMessageW(w.log, EM_SETSEL, end, end);
    SendMessageW(w.log, EM_SCROLLCARET, 0, 0);
  }
  if (v.optionsEnabled != s.optionsEnabled) {
    for (HWND o : w.options) EnableWindow(o, v.optionsEnabled);
  }
  if (v.progressMax != s.progressMax) SendMessageW(w.progress, PBM_SETRANGE32, 0, v.progressMax);
  if (v.progressPos != s.progressPos) SendMessageW(w.progress, PBM_SETPOS, v.progressPos, 0);
  if (v.progressError && !s.progressError) {
    // The error state turns a themed bar red where the theme knows that state, and the colour
    // a classic one; some themes know neither, so the bar then paints itself.
    SendMessageW(w.progress, PBM_SETSTATE, PBST_ERROR, 0);
    SendMessageW(w.progress, PBM_SETBARCOLOR, 0, kFailedBar);
    SetWindowSubclass(w.progress, paintFailedBar, 1, 0);
    InvalidateRect(w.progress, nullptr, TRUE);
  }
  if (v.progressShown != s.progressShown) {
    for (HWND c : {w.progress, w.label, w.log}) ShowWindow(c, v.progressShown ? SW_SHOW : SW_HIDE);
  }
  if (v.cancelShown != s.cancelShown) ShowWindow(w.cancel, v.cancelShown ? SW_SHOW : SW_HIDE);
  // Enabled last: a button enabled while still hidden would take the focus from nothing.
  EnableWindow(w.cancel, v.cancelEnabled);
  if (v.primaryEnabled != s.primaryEnabled) {
    EnableWindow(w.primary, v.primaryEnabled);
    if (v.primaryEnabled) SetFocus(w.primary);
  }
  s = v;
}

void start(Window& w) {
  std::vector<bool> values;
  for (HWND o : w.options) {
    values.push_back(SendMessageW(o, BM_GETCHECK, 0, 0) == BST_CHECKED);
  }
  std::vector<Step> steps = w.state.start(std::move(values));
  if (!w.state.running()) return;
  apply(w);
  HWND hwnd = w.hwnd;
  w.steps.start(
      std::move(steps), [hwnd](std::size_t i) { PostMessageW(hwnd, kStepStarted, WPARAM(i), 0); },
      [hwnd] { PostMessageW(hwnd, kRunFinished, 0, 0); });
}

void act(Window& w, WizardState::Action a) {
  switch (a) {
    case WizardState::Action::None:
      return;
    case WizardState::Action::Start:
      start(w);
      return;
    case WizardState::Action::Close:
      DestroyWindow(w.hwnd);
      return;
  }
}

LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Window* w = g_window;
  if (!w || !w->hwnd) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case kStepStarted:
      w->state.stepStarted(std::size_t(wp));
      apply(*w);
      return 0;
    case kRunFinished: {
      const bool autoDone = w->state.finished(w->steps.stepIdx(), w->steps.failed());
      apply(*w);
      if (autoDone) SetTimer(hwnd, kAutoDoneTimer, kAutoDoneMs, nullptr);
      return 0;
    }
    case WM_COMMAND:
      if (LOWORD(wp) == ids::kPrimary) {
        act(*w, w->state.primary());
        return 0;
      }
      if (LOWORD(wp) == ids::kCancel) {
        act(*w, w->state.cancel());
        return 0;
      }
      break;
    case WM_CLOSE:
      act(*w, w->state.cancel());
      return 0;
    case WM_TIMER:
      if (wp == kAutoDoneTimer) {
        KillTimer(hwnd, kAutoDoneTimer);
        act(*w, w->state.timer());
        return 0;
      }
      break;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void build(Window& w) {
  const Page& p = w.page;
  auto* hwnd = w.hwnd;
  w.heading = win::child(hwnd, L"STATIC", p.Heading, SS_NOPREFIX, 0, kLeft, 18, kWidth, 28,
                         ids::kHeading, w.head);
  w.intro = win::child(hwnd, L"STATIC", p.Intro, SS_NOPREFIX, 0, kLeft, 52, kWidth, 40, ids::kIntro,
                       w.body);
  int y = 98;
  if (!p.Dest.empty()) {
    win::child(hwnd, L"STATIC", kFolderLabel, SS_NOPREFIX, 0, kLeft, 98, kWidth, 20,
               ids::kFolderLabel, w.body);
    win::child(hwnd, L"EDIT", p.Dest, ES_READONLY | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, kLeft, 120,
               kWidth, 26, ids::kFolder, w.body);
    y = 156;
  }
  for (std::size_t i = 0; i < p.Options.size(); ++i) {
    HWND o = win::child(hwnd, L"BUTTON", p.Options[i].Text, BS_AUTOCHECKBOX | WS_TABSTOP, 0, kLeft,
                        y, kWidth, 24, ids::kFirstOption + int(i), w.body);
    if (p.Options[i].Checked) SendMessageW(o, BM_SETCHECK, BST_CHECKED, 0);
    w.options.push_back(o);
    y += 28;
  }
  w.progress = CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD, kLeft, y + 8, kWidth, 20, hwnd,
                               reinterpret_cast<HMENU>(INT_PTR(ids::kProgress)),
                               GetModuleHandleW(nullptr), nullptr);
  w.label = win::child(hwnd, L"STATIC", "", SS_NOPREFIX, 0, kLeft, y + 34, kWidth, 20,
                       ids::kStepLabel, w.body);
  w.log = win::child(hwnd, L"EDIT", "", ES_MULTILINE | ES_READONLY | WS_VSCROLL | ES_AUTOVSCROLL,
                     WS_EX_CLIENTEDGE, kLeft, y + 60, kWidth, 300 - y, ids::kLog, w.body);
  ShowWindow(w.label, SW_HIDE);
  ShowWindow(w.log, SW_HIDE);
  w.primary = win::child(hwnd, L"BUTTON", w.state.view().primary, BS_DEFPUSHBUTTON | WS_TABSTOP, 0,
                         260, 378, 120, 32, ids::kPrimary, w.body);
  w.cancel = win::child(hwnd, L"BUTTON", kCancelButton, BS_PUSHBUTTON | WS_TABSTOP, 0, 392, 378,
                        120, 32, ids::kCancel, w.body);
  w.shown = w.state.view();
  w.shown.progressMax = -1;  // the range is set at the start even for an empty list
}

}  // namespace

RunOutcome Run(const Page& page) {
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&icc);
  win::registerClass(kClass, proc);

  auto w = std::make_unique<Window>(page);
  w->body = win::font(16, false);
  w->head = win::font(22, true);
  g_window = w.get();
  HWND hwnd =
      win::centredWindow(kClass, page.Title, WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
                         WS_EX_CONTROLPARENT, 540, 470);
  RunOutcome outcome;
  if (hwnd) {
    w->hwnd = hwnd;
    build(*w);
    SetForegroundWindow(hwnd);
    SetFocus(w->primary);
    if (page.Start) start(*w);
    win::loop(hwnd);
    outcome = w->state.outcome();
  }
  g_window = nullptr;
  DeleteObject(w->body);
  DeleteObject(w->head);
  return outcome;
}

}  // namespace tolvo::setupui
