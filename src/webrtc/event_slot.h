// One callback slot that keeps the events which arrive before its handler is set, up to a bound
// (a peer that sends on a channel nobody reads must not grow the process without end).
//
// Events are emitted on one delivery thread (the engine's signalling thread). `set` may be called
// on any thread; when it returns true, events are waiting and the caller must run `drain` on the
// delivery thread, so that every event reaches the handler on that thread and in order.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace tolvo::net {

template <typename T>
class EventSlot {
 public:
  using Handler = std::function<void(T)>;

  // At most this many events are kept, and of messages at most this many bytes; later ones are
  // dropped (and counted) until a handler takes the kept ones.
  static constexpr std::size_t kMaxKept = 4096;
  static constexpr std::size_t kMaxKeptBytes = 8u << 20;

  // Delivery thread. Runs the handler without holding the lock, so it may call back in.
  // Returns whether the handler ran (false: the event is kept, or dropped past the bound).
  bool emit(T ev) {
    std::shared_ptr<const Handler> h;
    {
      std::lock_guard lock(mu_);
      if (!handler_ || !pending_.empty()) {
        const std::size_t w = weight(ev);
        if (pending_.size() >= kMaxKept || keptBytes_ + w > kMaxKeptBytes) {
          ++dropped_;
          return false;
        }
        keptBytes_ += w;
        pending_.push_back(std::move(ev));
        return false;
      }
      h = handler_;
    }
    (*h)(std::move(ev));
    return true;
  }

  // Any thread. An empty function detaches the handler (later events are kept again).
  [[nodiscard]] bool set(Handler f) {
    std::lock_guard lock(mu_);
    handler_ = f ? std::make_shared<const Handler>(std::move(f)) : nullptr;
    return handler_ && !pending_.empty();
  }

  // Delivery thread: hands the kept events over one at a time, re-reading the handler each time.
  void drain() {
    for (;;) {
      std::shared_ptr<const Handler> h;
      T ev;
      {
        std::lock_guard lock(mu_);
        if (!handler_ || pending_.empty()) return;
        h = handler_;
        ev = std::move(pending_.front());
        pending_.pop_front();
        keptBytes_ -= weight(ev);
      }
      (*h)(std::move(ev));
    }
  }

  // Events dropped because the bound was reached.
  std::size_t dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

  // Drops the handler (breaks cycles through captured owners); kept events stay kept.
  void reset() {
    std::shared_ptr<const Handler> old;
    std::lock_guard lock(mu_);
    old.swap(handler_);
  }

 private:
  static std::size_t weight(const T& ev) {
    if constexpr (requires { ev.data.size(); }) {
      return ev.data.size();
    } else {
      return 0;
    }
  }

  mutable std::mutex mu_;
  std::shared_ptr<const Handler> handler_;  // guarded by mu_
  std::deque<T> pending_;                   // guarded by mu_
  std::size_t keptBytes_ = 0;               // guarded by mu_
  std::size_t dropped_ = 0;                 // guarded by mu_
};

}  // namespace tolvo::net
