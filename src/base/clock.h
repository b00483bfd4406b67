// Time as a component that waits sees it: what time it is, and a wait that a stop token cuts
// short. The engine's pacing, reconnection, teardown waits and tickers all take one of these, so
// a test can run minutes of them in milliseconds with a clock of its own.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

namespace tolvo::base {

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Waits `d` unless `st` stops first; true when the whole time passed.
  virtual bool sleep(std::chrono::nanoseconds d, std::stop_token st) = 0;
};

// The steady clock and real waits; one shared instance.
std::shared_ptr<TimeSource> steadyTime();

}  // namespace tolvo::base
