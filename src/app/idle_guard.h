// The technician-inactivity guard: when the technician last did something on the remote
// computer, the ticker that makes the session loop look, and the look itself (a warning once,
// then the end).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/log.h"

namespace tolvo::app {


inline constexpr std::chrono::nanoseconds kDefaultIdleLimit = std::chrono::hours(5);

// The configured limit, or 5 hours when it is zero or negative.
std::chrono::nanoseconds idleLimit(std::chrono::nanoseconds configured);
// How often the loop looks: a twentieth of the limit, between 1 s and 60 s.
std::chrono::nanoseconds idleTickPeriod(std::chrono::nanoseconds limit);
// How long before the end the technician is warned: 5 minutes for limits above 10 minutes,
// a quarter of the limit otherwise.
std::chrono::nanoseconds idleMargin(std::chrono::nanoseconds limit);
// The warning notice announcing the end in `minutes` minutes.
std::string idleWarning(std::int64_t minutes);
// What the user is told when the session ended for inactivity.
std::string idleEndMessage(std::chrono::nanoseconds limit);

// One peer's technician activity. touch() may be called from any thread; the warned flag
// belongs to the session loop.
class TechActivity {
 public:
  // `clock` is the wall clock (empty: the system's); activity starts now.
  explicit TechActivity(base::WallClock clock = {});

  // Technician activity now.
  void touch();
  // Unix time in nanoseconds of the last activity.
  std::int64_t lastAct() const { return lastAct_.load(); }
  void setLastAct(std::int64_t unixNanos) { lastAct_.store(unixNanos); }
  // Unix time in nanoseconds by this record's clock.
  std::int64_t nowNanos() const;

  bool idleWarned = false;  // session loop only

 private:
  base::WallClock clock_;
  std::atomic<std::int64_t> lastAct_{0};
};

// The loop's look at the current peer's activity (null: no peer, nothing to do). Sends the
// warning once through `notice` when the end is near; true when the limit is reached and the
// session must end (logged here with the technician's name and the idle seconds).
bool checkIdle(TechActivity* act, std::chrono::nanoseconds limit, const std::string& tech,
               base::Logger& log, const std::function<void(const std::string&)>& notice);

// The idle ticker's thread body: every idleTickPeriod(limit) calls `tick`, which posts the
// loop's tick event without waiting (a full queue drops the tick); returns when `st` stops.
void runIdleTicker(std::chrono::nanoseconds limit, std::stop_token st, base::TimeSource& time,
                   const std::function<void()>& tick);

}  // namespace tolvo::app
