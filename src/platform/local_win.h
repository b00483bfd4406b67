// The local-input monitor on Windows: low-level keyboard and mouse hooks that only watch, on a
// thread of their own that follows the input desktop, ignoring what was injected for the
// technician.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "platform/platform.h"

namespace tolvo::platform {

class WinLocalInput final : public LocalInput {
 public:
  // `blocked` (may be empty) answers true while privacy blocking is on: the local user's input
  // is swallowed then and never counts.
  explicit WinLocalInput(base::LoggerPtr log, std::function<bool()> blocked = {});
  ~WinLocalInput() override;  // stops and joins the monitor thread

  // The monitor thread starts with the first question.
  bool active(std::chrono::nanoseconds window) override;

  // Starts the monitor and waits until its first desktop check and hook installation are done;
  // true when the hooks are in place.
  bool waitReady(std::chrono::milliseconds limit);

 private:
  struct Monitor;
  void start();

  base::LoggerPtr log_;
  std::function<bool()> blocked_;
  std::once_flag once_;
  std::unique_ptr<Monitor> m_;
};

}  // namespace tolvo::platform
