// Cancellation, one-shot signals and a bounded queue. Every wait here can be cut short by a
// std::stop_token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace tolvo::base {

using Clock = std::chrono::steady_clock;

// Waits `d` or until `st` is stopped. True when the whole time passed, false when stopped.
bool sleepFor(std::stop_token st, Clock::duration d);
bool sleepUntil(std::stop_token st, Clock::time_point deadline);

// A cancellation source. A child made with `Cancel(parent)` is also stopped when the parent is.
class Cancel {
 public:
  Cancel() = default;
  explicit Cancel(std::stop_token parent);
  // Stopped when either parent is: a task that ends with its owner or with its own work.
  Cancel(std::stop_token a, std::stop_token b);
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;

  void stop() { source_.request_stop(); }
  bool stopped() const { return source_.stop_requested(); }
  std::stop_token token() const { return source_.get_token(); }
  // Waits `d` or until stopped; true when stopped.
  bool waitFor(Clock::duration d) const { return !sleepFor(token(), d); }

 private:
  std::stop_source source_;
  void follow(std::stop_token parent);

  // Forward the parents' stop; declared after source_ so they are removed first.
  std::unique_ptr<std::stop_callback<std::function<void()>>> link_, link2_;
};

// Set once, seen by every waiter; setting again does nothing.
class Signal {
 public:
  void set();
  bool isSet() const;
  // Waits until set or stopped; true when set.
  bool wait(std::stop_token st = {}) const;
  bool waitFor(Clock::duration d, std::stop_token st = {}) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool set_ = false;  // guarded by mu_
};

// A FIFO of at most `capacity` items. `close` makes further posts fail and lets `pop` drain what
// is left before it reports the end.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Blocks while full. False when stopped or closed (the item is not queued).
  bool post(T item, std::stop_token st = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, st, [&] { return closed_ || items_.size() < capacity_; })) return false;
    if (closed_) return false;
    items_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }
  // False when full or closed.
  bool tryPost(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }
  // Blocks until an item arrives; nullopt when stopped, or closed and drained.
  std::optional<T> pop(std::stop_token st = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, st, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
    return takeLocked();
  }
  // As pop, also giving up after `d`.
  std::optional<T> popFor(Clock::duration d, std::stop_token st = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, st, Clock::now() + d, [&] { return closed_ || !items_.empty(); })) {
      return std::nullopt;
    }
    return takeLocked();
  }
  std::optional<T> tryPop() {
    std::lock_guard lock(mu_);
    return takeLocked();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  std::optional<T> takeLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace tolvo::base
