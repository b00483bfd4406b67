// The background tasks of one owner: every thread is started here and joined here, so nothing an
// owner started can outlive it. Finished threads are joined as new ones start.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tolvo::base {

class TaskSet {
 public:
  TaskSet() = default;
  ~TaskSet() { joinAll(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Runs `f` on a thread of its own; its token is stopped by stopAll() and joinAll(). False,
  // and `f` not run, once joinAll has begun or when the system refuses another thread: a caller
  // inside a library callback must not see an exception for that.
  [[nodiscard]] bool spawn(std::move_only_function<void(std::stop_token)> f);
  // Asks every task to stop; later spawns still run.
  void stopAll();
  // Stops and joins every task; later spawns are refused. A task that calls it is not joined by
  // it (it cannot join itself): the destructor, on the owner's thread, joins it.
  void joinAll();
  // Tasks still running (finished ones are joined first).
  std::size_t running();

 private:
  struct Task {
    std::jthread thread;
    bool finished = false;  // guarded by mu_
  };
  // Moves the finished tasks to `out`, which joins them once the lock is released.
  void reapLocked(std::list<Task>& out);

  std::mutex mu_;
  std::list<Task> tasks_;  // guarded by mu_
  bool closing_ = false;   // guarded by mu_
};

}  // namespace tolvo::base
