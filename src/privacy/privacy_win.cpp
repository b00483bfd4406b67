#include "privacy/privacy_win.h"

#include <string>

#include "platform/input_block.h"
#include "platform/screen_win.h"
#include "privacy/privacy.h"

namespace tolvo::privacy {

namespace {

constexpr UINT kApplyMsg = WM_APP + 1;
constexpr UINT_PTR kTimerId = 1;
constexpr DWORD kExStyles =
    WS_EX_TOPMOST | WS_EX_TRANSPARENT | WS_EX_TOOLWINDOW | WS_EX_LAYERED | WS_EX_NOACTIVATE;
#ifndef WDA_EXCLUDEFROMCAPTURE
constexpr DWORD WDA_EXCLUDEFROMCAPTURE = 0x11;
#endif

const wchar_t kNotice[] =
    L"Un técnico de Grupo Quesna está trabajando en este equipo.\r\n\r\n"
    L"Por favor, no lo apagues.\r\n\r\n"
    L"Si necesitas usarlo, pulsa Ctrl + Alt + Fin.";

// Process-wide, shared with the hook procedures, which get no context of their own.
std::atomic<WinPrivacy*> gActive{nullptr};
// Touched only on the privacy thread, where the hooks run.
bool gCtrlDown = false;
bool gAltDown = false;
HFONT gFont = nullptr;

LRESULT CALLBACK keyboardHook(int code, WPARAM wp, LPARAM lp) {
  const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lp);
  if (code != HC_ACTION || !platform::localInputBlocked().load() || (k->flags & LLKHF_INJECTED)) {
    return ::CallNextHookEx(nullptr, code, wp, lp);
  }
  const bool down = wp == WM_KEYDOWN || wp == WM_SYSKEYDOWN;
  switch (k->vkCode) {
    case VK_CONTROL:
    case VK_LCONTROL:
    case VK_RCONTROL:
      gCtrlDown = down;
      break;
    case VK_MENU:
    case VK_LMENU:
    case VK_RMENU:
      gAltDown = down;
      break;
    case VK_END:
      if (down && gCtrlDown && gAltDown) {
        if (auto* p = gActive.load()) p->escapePressed();
      }
      break;
    default:
      break;
  }
  return 1;  // swallowed
}

LRESULT CALLBACK mouseHook(int code, WPARAM wp, LPARAM lp) {
  const auto* m = reinterpret_cast<const MSLLHOOKSTRUCT*>(lp);
  if (code == HC_ACTION && platform::localInputBlocked().load() && !(m->flags & LLMHF_INJECTED)) {
    return 1;
  }
  return ::CallNextHookEx(nullptr, code, wp, lp);
}

LRESULT CALLBACK blackProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_NCHITTEST:
      return HTTRANSPARENT;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = ::BeginPaint(h, &ps);
      RECT rc;
      ::GetClientRect(h, &rc);
      ::FillRect(dc, &rc, static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH)));
      HGDIOBJ old = gFont ? ::SelectObject(dc, gFont) : nullptr;
      ::SetTextColor(dc, RGB(221, 221, 221));
      ::SetBkMode(dc, TRANSPARENT);
      RECT text{rc.left + 60, 0, rc.right - 60, 0};
      ::DrawTextW(dc, kNotice, -1, &text, DT_CALCRECT | DT_WORDBREAK | DT_CENTER);
      const int height = text.bottom - text.top;
      text.left = rc.left + 60;
      text.right = rc.right - 60;
      text.top = rc.top + (rc.bottom - rc.top - height) / 2;
      text.bottom = text.top + height;
      ::DrawTextW(dc, kNotice, -1, &text, DT_WORDBREAK | DT_CENTER);
      if (old) ::SelectObject(dc, old);
      ::EndPaint(h, &ps);
      return 0;
    }
    default:
      return ::DefWindowProcW(h, msg, wp, lp);
  }
}

}  // namespace

WinPrivacy::WinPrivacy(base::LoggerPtr log, WinPrivacyOptions opt)
    : log_(log ? std::move(log) : base::discardLogger()), opt_(std::move(opt)) {}

WinPrivacy::~WinPrivacy() {
  // Escape callbacks first: they may still apply, which needs the thread.
  tasks_.joinAll();
  if (thread_.joinable()) {
    // Unhooking and destroying the windows happens on the thread as its loop ends.
    ::PostThreadMessageW(tid_.load(), WM_QUIT, 0, 0);
    thread_.join();
  }
  WinPrivacy* self = this;
  gActive.compare_exchange_strong(self, nullptr);
}

void WinPrivacy::setEscape(std::function<void()> onEscape) {
  std::lock_guard lock(escMu_);
  escape_ = std::move(onEscape);
}

void WinPrivacy::escapePressed() {
  std::function<void()> f;
  {
    std::lock_guard lock(escMu_);
    f = escape_;
  }
  // On a task of its own, so that the hook returns at once.
  if (f) (void)tasks_.spawn([f = std::move(f)](std::stop_token) { f(); });
}

std::vector<HWND> WinPrivacy::windows() const {
  std::lock_guard lock(winsMu_);
  return winsCopy_;
}

base::Status WinPrivacy::apply(bool block, bool black) {
  std::call_once(once_, [this] { thread_ = std::jthread([this] { run(); }); });
  {
    std::unique_lock lock(readyMu_);
    readyCv_.wait(lock, [&] { return ready_; });
  }
  std::lock_guard one(applyMu_);
  std::unique_lock lock(mu_);
  block_ = block;
  black_ = black;
  result_.reset();
  if (tid_.load() == 0 || !::PostThreadMessageW(tid_.load(), kApplyMsg, 0, 0)) {
    return base::fail("no se puede aplicar la privacidad");
  }
  resultCv_.wait(lock, [&] { return result_.has_value(); });
  auto out = std::move(*result_);
  result_.reset();
  return out;
}

void WinPrivacy::attachInputDesktop() {
  HDESK desk = ::OpenInputDesktop(0, FALSE, GENERIC_ALL);
  if (!desk) return;
  if (!::SetThreadDesktop(desk)) {
    ::CloseDesktop(desk);
    return;
  }
  // The desktop the thread left is no longer in use by it.
  if (desk_) ::CloseDesktop(desk_);
  desk_ = desk;
}

void WinPrivacy::run() {
  attachInputDesktop();
  tid_ = ::GetCurrentThreadId();
  gActive = this;
  font_ = ::CreateFontW(-34, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                        OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                        DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
  gFont = font_;
  MSG msg;
  ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists from here
  const UINT_PTR timer = ::SetTimer(nullptr, kTimerId, UINT(opt_.tick.count()), nullptr);
  {
    std::lock_guard lock(readyMu_);
    ready_ = true;
  }
  readyCv_.notify_all();

  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.hwnd == nullptr && msg.message == kApplyMsg) {
      bool block, black;
      {
        std::lock_guard lock(mu_);
        block = block_;
        black = black_;
      }
      auto st = applyOnThread(block, black);
      {
        std::lock_guard lock(mu_);
        result_ = std::move(st);
      }
      resultCv_.notify_all();
      continue;
    }
    if (msg.hwnd == nullptr && msg.message == WM_TIMER) {
      if (!wins_.empty()) {
        const auto mons = opt_.monitors ? opt_.monitors() : platform::monitors();
        if (mons.size() != wins_.size()) {
          destroyBlack();
          (void)showBlack();
        }
        for (HWND w : wins_) {
          ::SetWindowPos(w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        }
      }
      continue;
    }
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  if (timer) ::KillTimer(nullptr, timer);
  destroyBlack();
  if (kbHook_) ::UnhookWindowsHookEx(kbHook_);
  if (msHook_) ::UnhookWindowsHookEx(msHook_);
  kbHook_ = msHook_ = nullptr;
  platform::localInputBlocked() = false;
  gFont = nullptr;
  if (font_) ::DeleteObject(font_);
  // desk_ stays open: the thread is attached to it until it ends.
}

base::Status WinPrivacy::applyOnThread(bool block, bool black) {
  block = block || black;
  if (!kbHook_ && wins_.empty() && block) attachInputDesktop();
  if (block && !kbHook_) {
    HMODULE mod = ::GetModuleHandleW(nullptr);
    kbHook_ = ::SetWindowsHookExW(WH_KEYBOARD_LL, keyboardHook, mod, 0);
    msHook_ = ::SetWindowsHookExW(WH_MOUSE_LL, mouseHook, mod, 0);
    if (!kbHook_ || !msHook_) {
      if (kbHook_) ::UnhookWindowsHookEx(kbHook_);
      if (msHook_) ::UnhookWindowsHookEx(msHook_);
      kbHook_ = msHook_ = nullptr;
      return base::fail("Windows no deja bloquear el ratón y el teclado");
    }
    gCtrlDown = gAltDown = false;
  }
  if (!block && !black) {
    if (kbHook_) ::UnhookWindowsHookEx(kbHook_);
    if (msHook_) ::UnhookWindowsHookEx(msHook_);
    kbHook_ = msHook_ = nullptr;
  }
  platform::localInputBlocked() = block;
  base::Status out = base::ok();
  if (black && wins_.empty()) {
    out = showBlack();
  } else if (!black) {
    destroyBlack();
  }
  log_->info("privacidad", {{"bloqueo", block},
                            {"negro", black && out.has_value()},
                            {"err", out ? std::string() : out.error().text()}});
  return out;
}

base::Status WinPrivacy::showBlack() {
  HINSTANCE inst = ::GetModuleHandleW(nullptr);
  if (!classOK_) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = blackProc;
    wc.hInstance = inst;
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kPrivacyClass;
    classOK_ = ::RegisterClassExW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }
  const auto mons = opt_.monitors ? opt_.monitors() : platform::monitors();
  auto fail = [&](const char* text) {
    destroyBlack();
    return base::fail(text);
  };
  for (const auto& m : mons) {
    HWND w = ::CreateWindowExW(kExStyles, kPrivacyClass, L"", WS_POPUP, m.x, m.y, m.w, m.h, nullptr,
                               nullptr, inst, nullptr);
    if (!w) return fail("no se puede crear la pantalla en negro");
    wins_.push_back(w);
    ::SetLayeredWindowAttributes(w, 0, 255, LWA_ALPHA);
    const bool excluded = opt_.excludeFromCapture
                              ? opt_.excludeFromCapture(w)
                              : ::SetWindowDisplayAffinity(w, WDA_EXCLUDEFROMCAPTURE) != FALSE;
    if (!excluded) {
      return fail("la pantalla en negro necesita Windows 10 (versión 2004) o posterior");
    }
    ::SetWindowPos(w, HWND_TOPMOST, m.x, m.y, m.w, m.h, SWP_NOACTIVATE | SWP_SHOWWINDOW);
    ::ShowWindow(w, SW_SHOWNOACTIVATE);
    ::UpdateWindow(w);
  }
  std::lock_guard lock(winsMu_);
  winsCopy_ = wins_;
  return base::ok();
}

void WinPrivacy::destroyBlack() {
  for (HWND w : wins_) ::DestroyWindow(w);
  wins_.clear();
  std::lock_guard lock(winsMu_);
  winsCopy_.clear();
}

std::shared_ptr<platform::Privacy> makePrivacy(base::LoggerPtr log) {
  return std::make_shared<WinPrivacy>(std::move(log));
}

}  // namespace tolvo::privacy
