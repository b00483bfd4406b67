// A technician's live network throughput: once asked for, a figure every second for the next
// 30 s; asking again within that time extends it without a second watcher.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/clock.h"
#include "base/json.h"
#include "sysinfo/sysinfo.h"

namespace tolvo::sysinfo {

inline constexpr std::chrono::seconds kNetWatchSpan{30};
inline constexpr std::chrono::seconds kNetWatchEvery{1};

struct NetWatchLinks {
  // Sends {"t":"net","nets":[...]} to the technician.
  std::function<void(const base::Json&)> send;
  // Starts the watcher as a task that ends with the technician (its token stops then); false
  // when it could not start.
  std::function<bool(std::function<void(std::stop_token)>)> spawn;
  std::shared_ptr<base::TimeSource> clock;        // null: the steady clock
  std::function<std::vector<IfSample>()> source;  // empty: the system's interfaces
};

class NetWatch : public std::enable_shared_from_this<NetWatch> {
 public:
  explicit NetWatch(NetWatchLinks links);
  // "netwatch" with `on`: on (re)starts the 30 s, off ends them at the next tick.
  void set(bool on);

 private:
  void run(std::stop_token st);

  NetWatchLinks links_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // guarded by mu_
  bool running_ = false;                                           // guarded by mu_
};

}  // namespace tolvo::sysinfo
