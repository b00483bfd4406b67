#include "platform/local_win.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/timefmt.h"
#include "platform/desk_win.h"
#include "platform/local_activity.h"
#include "platform/local_desktop.h"
#include "platform/win_handle_win.h"

namespace tolvo::platform {
namespace {

std::int64_t nowNanos() {
  return base::unixNanos(std::chrono::system_clock::now());
}

constexpr UINT kDesktopCheckMs = 500;

}  // namespace

struct WinLocalInput::Monitor {
  explicit Monitor(base::LoggerPtr l) : log(std::move(l)) {}

  base::LoggerPtr log;
  LocalActivity activity;  // counted on the monitor thread, read anywhere
  LocalDesktopWatch watch;
  std::unique_ptr<DesktopSystem> sys = winDesktops();
  std::unique_ptr<DesktopHandle> attached;  // monitor thread only
  win::Hook keyboard;                       // monitor thread only
  win::Hook mouse;                          // monitor thread only

  std::mutex mu;
  std::condition_variable cv;
  int state = 0;  // guarded by mu: 0 starting, 1 hooks in place, 2 no hooks

  std::jthread thread;  // last: joined before the rest goes

  // The hook procedures have no context argument; they run on the thread that installed them.
  static thread_local Monitor* current;

  void run(std::stop_token st);
  void desktopCheck();
  void installHooks();
  void removeHooks() {
    keyboard.reset();
    mouse.reset();
  }
  static LRESULT CALLBACK keyProc(int code, WPARAM wp, LPARAM lp);
  static LRESULT CALLBACK mouseProc(int code, WPARAM wp, LPARAM lp);
};

thread_local WinLocalInput::Monitor* WinLocalInput::Monitor::current = nullptr;

LRESULT CALLBACK WinLocalInput::Monitor::keyProc(int code, WPARAM wp, LPARAM lp) {
  if (code == HC_ACTION && current) {
    const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lp);
    current->activity.record({InputKind::Key, (k->flags & LLKHF_INJECTED) != 0, 0, 0, nowNanos()});
  }
  return ::CallNextHookEx(nullptr, code, wp, lp);  // only watching: always passed on
}

LRESULT CALLBACK WinLocalInput::Monitor::mouseProc(int code, WPARAM wp, LPARAM lp) {
  if (code == HC_ACTION && current) {
    const auto* m = reinterpret_cast<const MSLLHOOKSTRUCT*>(lp);
    const InputKind kind = wp == WM_MOUSEMOVE ? InputKind::Motion : InputKind::Button;
    current->activity.record(
        {kind, (m->flags & LLMHF_INJECTED) != 0, m->pt.x, m->pt.y, nowNanos()});
  }
  return ::CallNextHookEx(nullptr, code, wp, lp);
}

void WinLocalInput::Monitor::installHooks() {
  HINSTANCE self = ::GetModuleHandleW(nullptr);
  keyboard.reset(::SetWindowsHookExW(WH_KEYBOARD_LL, keyProc, self, 0));
  mouse.reset(::SetWindowsHookExW(WH_MOUSE_LL, mouseProc, self, 0));
  if (!keyboard || !mouse) {
    // Half a monitor would let the local user win with one device only; none is clearer.
    removeHooks();
    log->warn(
        "prioridad del usuario local: no se pueden instalar los ganchos; el técnico manda "
        "siempre");
  }
}

void WinLocalInput::Monitor::desktopCheck() {
  std::unique_ptr<DesktopHandle> d = watch.check(*sys);
  if (!d) return;
  // Hooks belong to the desktop of their thread: take them off, move, put them back.
  removeHooks();
  if (sys->attach(*d)) attached = std::move(d);
  installHooks();
  log->info("prioridad del usuario local", {{"escritorio", watch.last()}});
}

void WinLocalInput::Monitor::run(std::stop_token st) {
  current = this;
  MSG msg;
  ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // makes the message queue
  const DWORD tid = ::GetCurrentThreadId();
  std::stop_callback wake(st, [tid] { ::PostThreadMessageW(tid, WM_QUIT, 0, 0); });
  const UINT_PTR timer = ::SetTimer(nullptr, 0, kDesktopCheckMs, nullptr);

  desktopCheck();
  if (!keyboard) installHooks();
  {
    std::lock_guard lk(mu);
    state = keyboard ? 1 : 2;
  }
  cv.notify_all();

  while (!st.stop_requested() && ::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == WM_TIMER && msg.hwnd == nullptr && msg.wParam == timer) {
      desktopCheck();
      continue;
    }
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  if (timer) ::KillTimer(nullptr, timer);
  removeHooks();
  current = nullptr;
}

WinLocalInput::WinLocalInput(base::LoggerPtr log, std::function<bool()> blocked)
    : log_(log ? std::move(log) : base::discardLogger()), blocked_(std::move(blocked)) {}

WinLocalInput::~WinLocalInput() = default;  // the monitor's jthread stops and joins

void WinLocalInput::start() {
  std::call_once(once_, [this] {
    m_ = std::make_unique<Monitor>(log_);
    Monitor* m = m_.get();
    m->thread = std::jthread([m](std::stop_token st) { m->run(st); });
  });
}

bool WinLocalInput::active(std::chrono::nanoseconds window) {
  start();
  if (blocked_ && blocked_()) return false;
  if (m_->watch.offDefault()) return false;
  return m_->activity.active(window, nowNanos());
}

bool WinLocalInput::waitReady(std::chrono::milliseconds limit) {
  start();
  std::unique_lock lk(m_->mu);
  m_->cv.wait_for(lk, limit, [&] { return m_->state != 0; });
  return m_->state == 1;
}

}  // namespace tolvo::platform
