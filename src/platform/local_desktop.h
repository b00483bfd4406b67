// Which desktop the local-input monitor watches. Low-level hooks only see input of the desktop
// their thread is on, and a person on the lock screen or a UAC prompt is not working with the
// technician's picture, so off the default desktop the local user never counts.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/desk_follow.h"

namespace tolvo::platform {

class LocalDesktopWatch {
 public:
  // One desktop check (monitor thread). Returns the input desktop when it is not the one seen
  // last time, so that the caller moves its hooks there; null otherwise.
  std::unique_ptr<DesktopHandle> check(DesktopSystem& sys);

  // Any thread: the input desktop is not "Default", or could not be opened.
  bool offDefault() const { return offDefault_.load(); }
  // Monitor thread: the desktop seen last.
  const std::string& last() const { return last_; }

 private:
  std::atomic<bool> offDefault_{false};
  std::string last_;
};

}  // namespace tolvo::platform
