// A token bucket on the bytes the screen stream sends: a frame may go out while there are tokens
// left, and its size is then spent even if that takes the bucket below zero, so a big frame is
// paid for by waiting afterwards rather than by being held back.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace tolvo::stream {

class Limiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Rate and burst are maxKbps × 1000 ÷ 8 bytes (per second); the bucket starts full.
  explicit Limiter(int maxKbps);

  // Refills for the time since the last call (the first call only notes the time) and tells
  // whether any tokens are left.
  bool ready(TimePoint now);
  void spend(std::int64_t bytes);
  // Below a quarter of the burst: the stream lowers the JPEG quality.
  bool low() const;

  double rate() const { return rate_; }
  double burst() const { return burst_; }
  double tokens() const;

 private:
  void refill(TimePoint now);  // mu_ held

  const double rate_;   // bytes per second
  const double burst_;  // bytes
  mutable std::mutex mu_;
  double tokens_;                  // guarded by mu_; may go negative
  std::optional<TimePoint> last_;  // guarded by mu_
};

// An absent limiter (no rate limit) is always ready, never low, and ignores spending.
inline bool limiterReady(Limiter* l, Limiter::TimePoint now) {
  return !l || l->ready(now);
}
inline bool limiterLow(const Limiter* l) {
  return l && l->low();
}
inline void limiterSpend(Limiter* l, std::int64_t bytes) {
  if (l) l->spend(bytes);
}

}  // namespace tolvo::stream
