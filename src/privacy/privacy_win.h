// The Windows privacy service. Low-level hooks swallow the physical mouse and keyboard while
// injected input (the technician's) passes; an opaque black window per monitor, excluded from
// screen capture, tells the local user what is going on; Ctrl+Alt+End pressed on the physical
// keyboard calls the escape callback. Hooks and windows live on one thread with its own message
// loop; apply() hands its request to that thread and waits for the outcome.
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/task_set.h"
#include "platform/monitor.h"
#include "platform/platform.h"

namespace tolvo::privacy {

inline constexpr const wchar_t* kPrivacyClass = L"TolvoPrivacidad";

struct WinPrivacyOptions {
  // The monitors to cover; empty: the system's.
  std::function<std::vector<platform::Monitor>()> monitors;
  // Excludes a window from capture; empty: SetWindowDisplayAffinity(WDA_EXCLUDEFROMCAPTURE).
  std::function<bool(HWND)> excludeFromCapture;
  std::chrono::milliseconds tick{2000};  // how often the windows are checked
};

class WinPrivacy final : public platform::Privacy {
 public:
  WinPrivacy(base::LoggerPtr log, WinPrivacyOptions opt = {});
  ~WinPrivacy() override;
  WinPrivacy(const WinPrivacy&) = delete;
  WinPrivacy& operator=(const WinPrivacy&) = delete;

  base::Status apply(bool block, bool black) override;
  void setEscape(std::function<void()> onEscape) override;

  // The black windows now (for tests; read from any thread).
  std::vector<HWND> windows() const;

  // The hooks' side; public for the hook procedures only.
  void escapePressed();

 private:
  void run();
  base::Status applyOnThread(bool block, bool black);
  base::Status showBlack();
  void destroyBlack();
  void attachInputDesktop();

  const base::LoggerPtr log_;
  const WinPrivacyOptions opt_;

  std::once_flag once_;
  std::jthread thread_;
  std::atomic<DWORD> tid_{0};
  std::mutex readyMu_;
  std::condition_variable readyCv_;
  bool ready_ = false;  // guarded by readyMu_

  std::mutex applyMu_;  // one request in flight
  std::mutex mu_;
  bool block_ = false, black_ = false;  // guarded by mu_
  std::condition_variable resultCv_;
  std::optional<base::Status> result_;  // guarded by mu_

  // Privacy thread only.
  std::vector<HWND> wins_;
  HHOOK kbHook_ = nullptr, msHook_ = nullptr;
  bool classOK_ = false;
  HFONT font_ = nullptr;
  HDESK desk_ = nullptr;  // the input desktop the thread is attached to
  mutable std::mutex winsMu_;
  std::vector<HWND> winsCopy_;  // guarded by winsMu_

  std::mutex escMu_;
  std::function<void()> escape_;  // guarded by escMu_
  base::TaskSet tasks_;           // the escape callbacks
};

}  // namespace tolvo::privacy
