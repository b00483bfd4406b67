// Local-user priority: while the person at the computer uses the physical mouse or keyboard,
// the technician's mouse, keyboard and typing are held back, and the technician is told so.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "app/idle_guard.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/platform.h"

namespace tolvo::app {

inline constexpr std::chrono::nanoseconds kDefaultLocalWindow = std::chrono::seconds(2);
inline constexpr std::chrono::nanoseconds kLocalPoll = std::chrono::milliseconds(250);

// The window to use for a configured one: negative turns local priority off (0), zero means
// 2 s, a positive window is used as it is.
std::chrono::nanoseconds localWindow(std::chrono::nanoseconds configured);

// What the guard needs of its peer and App.
struct LocalPriorityLinks {
  std::shared_ptr<platform::LocalInput> local;      // the platform's; null: no local priority
  std::shared_ptr<platform::Input> input;           // the platform's
  std::function<void()> stopTyping;                 // sets the main App's typing stop flag
  std::function<bool()> hasInput;                   // the peer has an "input" channel
  std::function<void(const base::Json&)> sendJSON;  // JSON on "input"
  base::LoggerPtr log;                              // null: nothing is logged
};

// One per peer. Thread-safe: the watcher and the input handler both call refresh().
class LocalPriority {
 public:
  LocalPriority(LocalPriorityLinks links, std::chrono::nanoseconds configuredWindow);

  // True when the platform watches local input and local priority is not turned off.
  bool enabled() const { return links_.local != nullptr && window_.count() > 0; }
  // Whether the local user has priority now. On the change to true the technician's held keys
  // and buttons are released and typing in progress stops; every change is logged and sent as
  // {"t":"local","on":B}.
  bool refresh();
  // The state the last refresh() found.
  bool on() const { return on_.load(); }
  // The watcher's thread body: refresh() every 250 ms until `done`; returns at once when the
  // guard is not enabled.
  void watch(std::stop_token done, base::TimeSource& time = *base::steadyTime());

 private:
  LocalPriorityLinks links_;
  std::chrono::nanoseconds window_;
  std::atomic<bool> on_{false};
};

}  // namespace tolvo::app
