#include "base/sync.h"

#include <utility>

namespace tolvo::base {

bool sleepUntil(std::stop_token st, Clock::time_point deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing but the stop or the deadline ends this wait.
  cv.wait_until(lock, st, deadline, [] { return false; });
  return !st.stop_requested();
}

bool sleepFor(std::stop_token st, Clock::duration d) {
  return sleepUntil(st, Clock::now() + d);
}

Cancel::Cancel(std::stop_token parent) { follow(std::move(parent)); }

Cancel::Cancel(std::stop_token a, std::stop_token b) {
  follow(std::move(a));
  follow(std::move(b));
}

void Cancel::follow(std::stop_token parent) {
  if (!parent.stop_possible()) return;
  auto& slot = link_ ? link2_ : link_;
  slot = std::make_unique<std::stop_callback<std::function<void()>>>(
      std::move(parent), std::function<void()>([this] { source_.request_stop(); }));
}

void Signal::set() {
  std::lock_guard lock(mu_);
  set_ = true;
  cv_.notify_all();
}

bool Signal::isSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

bool Signal::wait(std::stop_token st) const {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, st, [&] { return set_; });
}

bool Signal::waitFor(Clock::duration d, std::stop_token st) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, st, Clock::now() + d, [&] { return set_; });
}

}  // namespace tolvo::base
