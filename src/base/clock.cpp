#include "base/clock.h"

#include "base/sync.h"

namespace tolvo::base {

namespace {
class SteadyTime final : public TimeSource {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleep(std::chrono::nanoseconds d, std::stop_token st) override {
    return sleepFor(st, std::chrono::duration_cast<Clock::duration>(d));
  }
};
}  // namespace

std::shared_ptr<TimeSource> steadyTime() {
  static const auto clock = std::make_shared<SteadyTime>();
  return clock;
}

}  // namespace tolvo::base
