// The background tasks of one session: every thread is started here and joined here, so nothing
// the session started can outlive it. Finished threads are reaped as new ones start.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tolvo::app {

class Tasks {
 public:
  Tasks() = default;
  ~Tasks() { joinAll(); }
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Runs `f` on a thread of its own. The token is stopped by stopAll() (and by the destructor).
  // After joinAll has begun, new tasks are refused (false).
  bool spawn(std::function<void(std::stop_token)> f);
  // Asks every task to stop (their tokens).
  void stopAll();
  // Stops and joins every task. Must not be called from one of the tasks.
  void joinAll();
  // Joins the tasks that have finished; true when none are left running.
  bool idle();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void reapLocked();

  std::mutex mu_;
  std::list<Task> tasks_;  // guarded by mu_
  bool closing_ = false;   // guarded by mu_
};

}  // namespace tolvo::app
