// How much of the service one caller, or all of them together, may hold through its pipes: a
// bounded number of connections at once, each of which must send its line within a few seconds.
// Anyone on the computer may connect to the control pipe, so none of this is left to goodwill.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace tolvo::ipc {

struct ConnectionLimits {
  std::size_t total = 64;      // connections being answered at once
  std::size_t perCaller = 16;  // of those, from one caller (a user; a session on Windows)
  std::chrono::milliseconds lineWait{5000};  // from the connection to the request's line feed
};

// The answer to a connection over the limits.
inline constexpr std::string_view kBusyText =
    "el servicio de Tolvo atiende demasiadas conexiones a la vez: vuelve a intentarlo en unos "
    "segundos";

class ConnectionSlots {
 public:
  explicit ConnectionSlots(ConnectionLimits limits) : limits_(limits) {}
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  // Held while one connection is answered; gives its place back when it goes.
  class Slot {
   public:
    Slot(Slot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), caller_(o.caller_) {}
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        if (owner_) owner_->release(caller_);
        owner_ = std::exchange(o.owner_, nullptr);
        caller_ = o.caller_;
      }
      return *this;
    }
    ~Slot() {
      if (owner_) owner_->release(caller_);
    }

   private:
    friend class ConnectionSlots;
    Slot(ConnectionSlots* owner, long caller) : owner_(owner), caller_(caller) {}
    ConnectionSlots* owner_;
    long caller_;
  };

  // A place for one more connection of `caller`; none when that caller or everyone together
  // already holds the limit.
  std::optional<Slot> take(long caller) {
    std::lock_guard lock(mu_);
    auto& mine = byCaller_[caller];
    if (total_ >= limits_.total || mine >= limits_.perCaller) {
      if (mine == 0) byCaller_.erase(caller);
      return std::nullopt;
    }
    ++mine;
    ++total_;
    return Slot(this, caller);
  }

  std::size_t held() {
    std::lock_guard lock(mu_);
    return total_;
  }
  const ConnectionLimits& limits() const { return limits_; }

 private:
  void release(long caller) {
    std::lock_guard lock(mu_);
    --total_;
    if (auto it = byCaller_.find(caller); it != byCaller_.end() && --it->second == 0) {
      byCaller_.erase(it);
    }
  }

  const ConnectionLimits limits_;
  std::mutex mu_;
  std::map<long, std::size_t> byCaller_;  // guarded by mu_
  std::size_t total_ = 0;                 // guarded by mu_
};

}  // namespace tolvo::ipc
