// Reconnection delays of the agent channel: a counter of short sessions, the base delay that
// grows by 8/5 from the sixth short session on, and the 60–140 % jitter.
#pragma once

#include <chrono>
#include <functional>

namespace tolvo::agent {

using Nanos = std::chrono::nanoseconds;

// A session that lasted at most this long (dial included) counts as short.
inline constexpr Nanos kShortSession = std::chrono::seconds(60);
inline constexpr Nanos kMinRetry = std::chrono::seconds(1);
inline constexpr Nanos kMaxRetry = std::chrono::seconds(30);

// Base delay for the given number of short sessions in a row (1 s up to 5, then ×8/5 per count
// above 5 in integer nanoseconds, capped at 30 s).
Nanos baseDelay(int shortSessions);

// The delay multiplied by a whole percentage (drawn from 60 to 140) and divided by 100.
Nanos retryJitter(Nanos delay, int percent);

// Draws a whole number uniformly from [lo, hi]; injectable so that tests can pin it.
using RandomInt = std::function<int(int lo, int hi)>;
RandomInt defaultRandom();

// Keeps the short-session counter across sessions of one connection loop.
class Backoff {
 public:
  explicit Backoff(RandomInt random = defaultRandom()) : random_(std::move(random)) {}

  // Called after every session with how long it lasted; returns the wait before the next dial.
  Nanos next(Nanos sessionLength);

  int shortSessions() const { return shortSessions_; }

 private:
  RandomInt random_;
  int shortSessions_ = 0;
};

}  // namespace tolvo::agent
