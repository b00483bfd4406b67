#include "agent/backoff.h"

#include <memory>
#include <mutex>
#include <random>

namespace tolvo::agent {

Nanos baseDelay(int shortSessions) {
  Nanos delay = kMinRetry;
  for (int n = 5; n < shortSessions && delay < kMaxRetry; ++n) {
    delay = Nanos(delay.count() * 8 / 5);
  }
  return delay > kMaxRetry ? kMaxRetry : delay;
}

Nanos retryJitter(Nanos delay, int percent) {
  return Nanos(delay.count() * percent / 100);
}

RandomInt defaultRandom() {
  struct Source {
    std::mutex mu;
    std::mt19937_64 gen{std::random_device{}()};
  };
  auto src = std::make_shared<Source>();
  return [src](int lo, int hi) {
    std::lock_guard lock(src->mu);
    return std::uniform_int_distribution<int>(lo, hi)(src->gen);
  };
}

Nanos Backoff::next(Nanos sessionLength) {
  if (sessionLength <= kShortSession) {
    ++shortSessions_;
  } else {
    shortSessions_ = 1;
  }
  return retryJitter(baseDelay(shortSessions_), random_(60, 140));
}

}  // namespace tolvo::agent
