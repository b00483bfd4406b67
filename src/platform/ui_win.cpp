/*
 * Runs the session window on a thread of its own and links it to the engine. run() starts that
 * thread and waits until the window exists or has failed; later calls from other threads store
 * their state under mu_ and post a private message, and the window thread reads the state back
 * when it handles it. What the user presses goes out through background(), so a slow engine
 * callback never stalls the message loop. close() only posts a request: WM_DESTROY clears hwnd_
 * and ends the loop, and the thread is joined by waitClosed() or the next run().
 */
#include "platform/ui_win.h"

#include <utility>

#include "base/text.h"
#include "platform/feedback_win.h"

namespace tolvo::platform {
namespace {

constexpr const wchar_t* kSessionClass = L"TolvoLumboWindow";
constexpr DWORD kSessionStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr const wchar_t* kCloseQuestion =
    L"Al cerrar se desconectará al técnico.\n\n¿Deseas desconectarlo?";

// A later session in the same process registers the same class again, so "already exists" counts
// as success.
bool registerClass(const WNDCLASSEXW& wc) {
  return ::RegisterClassExW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

WinUI::WinUI(base::LoggerPtr log, WinUIOptions opts)
    : log_(log ? std::move(log) : base::discardLogger()), opts_(opts) {}

// The window thread can start tasks for as long as it runs, so it is joined before the tasks are.
WinUI::~WinUI() {
  close();
  waitClosed();
  tasks_.joinAll();
}

// A thread cannot join itself, so a call from the window thread returns without waiting.
void WinUI::waitClosed() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// A call while a window is open changes nothing and drops its events. Otherwise the old thread is
// joined first, which is why ev_ and tech_ can be written without the lock. If the window could
// not be made this still returns, and sessionWindow() is then null.
void WinUI::run(const std::string& technician, UIEvents events) {
  if (thread_.joinable()) {
    if (sessionWindow()) return;  // one session window at a time
    thread_.join();               // the previous session's window is gone
  }
  ev_ = std::move(events);
  tech_ = technician;
  {
    // Starts the session clean; the last one's recording pill, saved file and conversation would
    // otherwise carry over.
    std::lock_guard lock(mu_);
    status_ =
        technician + " (Quesna) está conectado a este equipo\npara darte soporte de forma remota.";
    rec_ = false;
    lastFile_.clear();
    chatMsgs_.clear();
  }
  ready_ = std::make_unique<base::Signal>();
  loadIcons();
  thread_ = std::thread([this] { windowThread(); });
  ready_->wait();
}

// inst_ doubles as the mark that the icons were already asked for.
void WinUI::loadIcons() {
  if (inst_) return;
  // The product mark, once at the system's size and once at 16×16; shared, never freed.
  inst_ = ::GetModuleHandleW(nullptr);
  icon_ = static_cast<HICON>(
      ::LoadImageW(inst_, MAKEINTRESOURCEW(2), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
  iconSm_ =
      static_cast<HICON>(::LoadImageW(inst_, MAKEINTRESOURCEW(2), IMAGE_ICON, 16, 16, LR_SHARED));
}

void WinUI::setStatus(const std::string& text) {
  std::lock_guard lock(mu_);
  status_ = text;
  if (auto rec = ui::recordingChange(text)) rec_ = *rec;
  // Posted under the lock so that WM_DESTROY cannot clear hwnd_ between the test and the post. A
  // sent message would wait for the window thread, which may itself be waiting for mu_.
  if (hwnd_) ::PostMessageW(hwnd_, kMsgRepaint, 0, 0);
}

void WinUI::fileSaved(const std::filesystem::path& path) {
  std::lock_guard lock(mu_);
  lastFile_ = path;
  if (hwnd_) ::PostMessageW(hwnd_, kMsgShowFolder, 0, 0);
}

void WinUI::chat(const std::string& from, const std::string& text) {
  std::lock_guard lock(mu_);
  chatMsgs_.push_back({from, text, false, std::chrono::system_clock::now()});
  if (hwnd_) ::PostMessageW(hwnd_, kMsgChatAttention, 0, 0);
}

// Blocks the calling thread until answered. The lock is released before the box opens, because the
// window thread needs it to paint meanwhile. A box that fails to open counts as "no".
bool WinUI::ask(const std::string& text) {
  HWND owner;
  {
    std::lock_guard lock(mu_);
    owner = hwnd_;
  }
  const std::wstring t = base::wide(text);
  return ::MessageBoxW(
             owner, t.c_str(), ui::kBrandTitle,
             MB_YESNO | MB_DEFBUTTON2 | MB_ICONQUESTION | MB_TOPMOST | MB_SETFOREGROUND) == IDYES;
}

void WinUI::message(const std::string& text) {
  ui::messageBox(base::wide(text), MB_OK | MB_ICONINFORMATION | MB_TOPMOST | MB_SETFOREGROUND);
}

void WinUI::close() {
  std::lock_guard lock(mu_);
  if (hwnd_) ::PostMessageW(hwnd_, kMsgClose, 0, 0);
}

void WinUI::feedback(const std::string& heading,
                     std::function<base::Status(const FeedbackForm&)> submit) {
  loadIcons();  // the engine may ask for the form without a session window
  FeedbackParams p;
  p.log = log_;
  p.inst = inst_;
  p.icon = icon_;
  p.iconSm = iconSm_;
  p.idle = opts_.feedbackIdle;
  p.done = opts_.feedbackDone;
  // The delivery may outlast the window; this object joins it.
  p.spawn = [this](std::function<void()> f) {
    return tasks_.spawn([f = std::move(f)](std::stop_token) { f(); });
  };
  runFeedback(p, heading, std::move(submit));
}

HWND WinUI::sessionWindow() {
  std::lock_guard lock(mu_);
  return hwnd_;
}
HWND WinUI::chatWindow() {
  std::lock_guard lock(mu_);
  return chatHwnd_;
}
HWND WinUI::chatInput() {
  std::lock_guard lock(mu_);
  return chatInput_;
}
HWND WinUI::chatLog() {
  std::lock_guard lock(mu_);
  return chatLog_;
}
bool WinUI::chatIsRich() {
  std::lock_guard lock(mu_);
  return chatRich_;
}

// An unset callback is skipped, so UIEvents may be left partly or wholly empty.
void WinUI::background(std::function<void()> f) {
  if (!f) return;
  if (!tasks_.spawn([f = std::move(f)](std::stop_token) { f(); })) {
    log_->warn("no se ha podido atender la ventana de la sesión");
  }
}

// The window is created here because Windows delivers a window's messages to the thread that made
// it. On failure ready_ is set too, or run() would wait for ever.
void WinUI::windowThread() {
  if (!createSession()) {
    log_->warn("no se ha podido crear la ventana de la sesión");
    ready_->set();
    return;
  }
  MSG msg;
  // GetMessageW gives 0 for WM_QUIT and -1 on an error; both end the loop.
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // Enter in the chat's input box sends; a single-line edit would only beep.
    if (msg.message == WM_KEYDOWN && msg.wParam == VK_RETURN && chatInput_ &&
        msg.hwnd == chatInput_) {
      sendChat();
      continue;
    }
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

bool WinUI::createSession() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &WinUI::sessionProc;
  wc.hInstance = inst_;
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = ui::brush(ui::kWindowBg);
  wc.hIcon = icon_;
  wc.hIconSm = iconSm_;
  wc.lpszClassName = kSessionClass;
  if (!registerClass(wc)) return false;

  struct Btn {
    const wchar_t* text;
    int id;
    int min;
    bool visible;
  };
  const Btn left[] = {{L"Chat", kIdChat, 72, true}, {L"Abrir carpeta", kIdFolder, 0, false}};
  const wchar_t* rightText = L"Desconectar al técnico";
  std::vector<int> widths;
  // The hidden folder button is measured too, so showing it later moves nothing.
  for (const Btn& b : left) widths.push_back(ui::btnWidth(b.text, ui::BtnKind::Secondary, b.min));
  const int rightW = ui::btnWidth(rightText, ui::BtnKind::Danger, 0);
  const ui::SessionMetrics m = ui::sessionMetrics(ui::systemDpi(), widths, rightW);
  btnTop_ = m.btnTop;

  const SIZE outer = ui::windowSizeFor(m.clientW, m.clientH, kSessionStyle, WS_EX_TOPMOST);
  // The whole screen stands in if the work area cannot be read.
  RECT work{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int x = work.right - ui::dpiScale(16) - outer.cx;
  const int y = work.bottom - ui::dpiScale(16) - outer.cy;
  HWND h = ::CreateWindowExW(WS_EX_TOPMOST, kSessionClass, ui::kBrandTitle, kSessionStyle, x, y,
                             outer.cx, outer.cy, nullptr, nullptr, inst_, this);
  if (!h) return false;
  ui::styleCaption(h);
  btns_ = {};  // nothing left over from an earlier session's window
  btns_.init(h, ui::kWindowBg);
  const int btnH = ui::dpiScale(36);
  for (std::size_t i = 0; i < std::size(left); ++i) {
    HWND b = btns_.create(inst_, left[i].text, ui::BtnKind::Secondary, left[i].id, m.leftX[i],
                          btnTop_, widths[i], btnH, left[i].visible);
    if (left[i].id == kIdFolder) folderBtn_ = b;
  }
  btns_.create(inst_, rightText, ui::BtnKind::Danger, kIdEnd, m.rightX, btnTop_, rightW, btnH,
               true);
  {
    std::lock_guard lock(mu_);
    // Published only once the buttons exist, since other threads may post to the window from here
    // on.
    hwnd_ = h;
  }
  ::ShowWindow(h, SW_SHOW);
  ui::bringToFront(h, nullptr);
  ready_->set();
  return true;
}

// Some messages arrive before WM_NCCREATE has stored the object; they get the default handling.
LRESULT CALLBACK WinUI::sessionProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    ::SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<WinUI*>(::GetWindowLongPtrW(h, GWLP_USERDATA));
  return self ? self->onSession(h, msg, wp, lp) : ::DefWindowProcW(h, msg, wp, lp);
}

LRESULT WinUI::onSession(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_PAINT:
      // Until the buttons exist the default handler validates the area, so WM_PAINT does not keep
      // coming back.
      if (btns_.empty()) break;
      ui::paintBuffered(h, [this](HDC dc, int w, int hh) { paintMain(dc, w, hh); });
      return 0;
    case WM_ERASEBKGND:
      // paintMain fills the whole client area, so erasing first would only flicker.
      return 1;
    case WM_SETCURSOR:
      if (btns_.setCursor(reinterpret_cast<HWND>(wp))) return TRUE;
      break;
    case WM_DRAWITEM:
      if (btns_.draw(*reinterpret_cast<const DRAWITEMSTRUCT*>(lp))) return TRUE;
      break;
    case WM_COMMAND:
      switch (LOWORD(wp)) {
        case kIdEnd:
          background(ev_.onEnd);
          return 0;
        case kIdFolder: {
          std::filesystem::path file;
          {
            std::lock_guard lock(mu_);
            file = lastFile_;
          }
          if (!file.empty() && ev_.onOpenFolder) {
            background([f = ev_.onOpenFolder, file] { f(file); });
          }
          return 0;
        }
        case kIdChat:
          openChat(false);
          return 0;
      }
      break;
    case WM_TIMER:
      if (wp == ui::Buttons::kHoverTimer) {
        btns_.tick();
        return 0;
      }
      break;
    case WM_CLOSE:
      // The window stays: only the engine's close() takes it away, once the session ended.
      if (::MessageBoxW(h, kCloseQuestion, ui::kBrandTitle,
                        MB_YESNO | MB_DEFBUTTON2 | MB_ICONWARNING | MB_TOPMOST) == IDYES) {
        background(ev_.onEnd);
      }
      // Returns without the default handler, which would destroy the window on WM_CLOSE.
      return 0;
    case kMsgRepaint:
      ::InvalidateRect(h, nullptr, FALSE);
      return 0;
    case kMsgClose: {
      HWND chat;
      {
        std::lock_guard lock(mu_);
        // The handles are taken out under the lock but destroyed after it: DestroyWindow calls
        // back with WM_DESTROY on this same thread, and that case locks mu_ again.
        chat = std::exchange(chatHwnd_, nullptr);
        chatInput_ = chatLog_ = nullptr;
      }
      if (chat) ::DestroyWindow(chat);
      ::DestroyWindow(h);
      return 0;
    }
    case kMsgShowFolder:
      if (folderBtn_) ::ShowWindow(folderBtn_, SW_SHOW);
      return 0;
    case kMsgChatAttention:
      openChat(true);
      return 0;
    case WM_DESTROY: {
      std::lock_guard lock(mu_);
      hwnd_ = nullptr;
      ::PostQuitMessage(0);
      return 0;
    }
  }
  return ::DefWindowProcW(h, msg, wp, lp);
}

// Works on a copy of the state, so the lock is not held while drawing. The pills are laid from the
// right edge inwards and the title gets what is left.
void WinUI::paintMain(HDC dc, int w, int h) {
  std::string status;
  bool rec;
  {
    std::lock_guard lock(mu_);
    status = status_;
    rec = rec_;
  }
  using namespace ui;
  const int hh = dpiScale(52);
  fillRect(dc, {0, 0, w, h}, kWindowBg);
  fillRect(dc, {0, 0, w, hh}, kWhite);
  fillRect(dc, {0, hh - 1, w, hh}, kLine);
  logoMark(dc, dpiScale(18), (hh - dpiScale(26)) / 2, dpiScale(26));

  const Pill st = statusPill(status);
  const int right = w - dpiScale(18);
  // With a client width of 460 at 96 DPI, right is 442; a pill 90 wide moves leftmost to 352, and
  // a recording pill would then end at 346.
  int leftmost = right - pill(dc, right, hh / 2, base::wide(st.label), st.text, st.bg);
  if (rec) {
    const Pill r = recordingPill();
    const int rr = leftmost - dpiScale(6);
    leftmost = rr - pill(dc, rr, hh / 2, base::wide(r.label), r.text, r.bg);
  }
  const int xr = leftmost - dpiScale(6);
  drawText(dc, L"Quesna Remote Support", {dpiScale(54), 0, xr - dpiScale(4), hh}, uiFont(15, true),
           kText, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);

  const StatusLines lines = splitStatus(status);
  const int bottom = btnTop_ - dpiScale(8);
  const int h1 = drawText(dc, base::wide(lines.headline),
                          {dpiScale(18), hh + dpiScale(14), w - dpiScale(18), bottom},
                          uiFont(14, true), kText, DT_WORDBREAK);
  if (!lines.detail.empty()) {
    const int y = dpiScale(14) + h1 + dpiScale(2) + hh;
    // A headline that wraps far enough leaves no room above the buttons; the detail is then not
    // drawn.
    if (y < bottom) {
      drawText(dc, base::wide(lines.detail), {dpiScale(18), y, w - dpiScale(18), bottom},
               uiFont(13, false), kDetail, DT_WORDBREAK | DT_END_ELLIPSIS);
    }
  }
}

std::shared_ptr<UI> newWinUI(base::LoggerPtr log) {
  return std::make_shared<WinUI>(std::move(log));
}

}  // namespace tolvo::platform
