// A time source whose waits are a test's own function (the time itself is the steady clock's).
#pragma once

#include <functional>

#include "base/clock.h"

namespace tolvo::app::testing {

class SleepTime final : public base::TimeSource {
 public:
  using Fn = std::function<bool(std::chrono::nanoseconds, std::stop_token)>;
  explicit SleepTime(Fn f) : f_(std::move(f)) {}
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleep(std::chrono::nanoseconds d, std::stop_token st) override { return f_(d, st); }

 private:
  Fn f_;
};

}  // namespace tolvo::app::testing
