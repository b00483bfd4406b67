#include "stream/limiter.h"

#include <algorithm>

namespace tolvo::stream {

Limiter::Limiter(int maxKbps)
    : rate_(double(maxKbps) * 1000.0 / 8.0), burst_(rate_), tokens_(rate_) {}

void Limiter::refill(TimePoint now) {
  if (last_) {
    const double elapsed = std::chrono::duration<double>(now - *last_).count();
    if (elapsed > 0) tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
  }
  // A clock that went backwards gives nothing and does not move the mark back.
  if (!last_ || now > *last_) last_ = now;
}

bool Limiter::ready(TimePoint now) {
  std::lock_guard lock(mu_);
  refill(now);
  return tokens_ > 0;
}

void Limiter::spend(std::int64_t bytes) {
  std::lock_guard lock(mu_);
  tokens_ -= double(bytes);
}

bool Limiter::low() const {
  std::lock_guard lock(mu_);
  return tokens_ < 0.25 * burst_;
}

double Limiter::tokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

}  // namespace tolvo::stream
