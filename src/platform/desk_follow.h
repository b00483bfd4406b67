// Following the input desktop: the desktop that receives input changes under a running session
// (the user's desktop, the lock screen and Ctrl+Alt+Supr, UAC prompts), and a thread can only
// capture and inject on the desktop it is attached to. The desk thread re-attaches itself before
// every operation; the rules live here, the system calls behind DesktopSystem.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/log.h"
#include "platform/desk_thread.h"

namespace tolvo::platform {

// An open desktop; closing it is the destructor's job.
class DesktopHandle {
 public:
  virtual ~DesktopHandle() = default;
  virtual std::string name() const = 0;
};

class DesktopSystem {
 public:
  virtual ~DesktopSystem() = default;
  // The desktop that currently receives input, or null when it cannot be opened.
  virtual std::unique_ptr<DesktopHandle> openInput() = 0;
  // Attaches the calling thread to `d`.
  virtual bool attach(DesktopHandle& d) = 0;
};

// Desk-thread state: which desktop the thread is on, and a generation that changes with it.
class DesktopFollower {
 public:
  DesktopFollower(std::unique_ptr<DesktopSystem> sys, base::LoggerPtr log);

  // Re-attaches the calling thread to the input desktop when it changed. A desktop that cannot
  // be opened or attached is not fatal: the thread stays where it is.
  void follow();

  const std::string& current() const { return cur_; }
  std::uint64_t generation() const { return gen_; }

 private:
  std::unique_ptr<DesktopSystem> sys_;
  base::LoggerPtr log_;
  std::string cur_;                      // empty until the first switch
  std::unique_ptr<DesktopHandle> curH_;  // the desktop attached by us, if any
  std::uint64_t gen_ = 0;
  bool warned_ = false;
};

// The desk thread together with the desktop it follows. Everything of the follower is touched on
// the thread only, so operations read current() and generation() without a lock.
class Desk {
 public:
  Desk(std::unique_ptr<DesktopSystem> sys, base::LoggerPtr log)
      : follower_(std::move(sys), std::move(log)), thread_([this] { follower_.follow(); }) {}

  template <typename F>
  decltype(auto) run(F&& op) {
    return thread_.run(std::forward<F>(op));
  }
  // On the desk thread only.
  const DesktopFollower& follower() const { return follower_; }
  bool onThread() const { return thread_.onThread(); }

 private:
  DesktopFollower follower_;
  DeskThread thread_;  // declared last: stopped and joined before the follower goes
};

}  // namespace tolvo::platform
