// The tasks that answer one connection each: started as clients arrive, reaped as they finish,
// and stopped and joined when the server goes away.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tolvo::ipc {

class ConnectionTasks {
 public:
  ConnectionTasks() = default;
  ConnectionTasks(const ConnectionTasks&) = delete;
  ConnectionTasks& operator=(const ConnectionTasks&) = delete;
  ~ConnectionTasks() { stopAll(); }

  void start(std::move_only_function<void(std::stop_token)> work) {
    reap();
    std::lock_guard lock(mu_);
    tasks_.emplace_back([this, work = std::move(work)](std::stop_token st) mutable {
      work(st);
      std::lock_guard l(mu_);
      finished_.push_back(std::this_thread::get_id());
    });
  }

  // Joins the tasks that have finished.
  void reap() {
    std::list<std::jthread> done;
    {
      std::lock_guard lock(mu_);
      for (auto id : finished_) {
        for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
          if (it->get_id() == id) {
            done.splice(done.end(), tasks_, it);
            break;
          }
        }
      }
      finished_.clear();
    }
    done.clear();  // joins outside the lock: a finishing task still needs it
  }

  // Asks every task to stop and joins them all.
  void stopAll() {
    std::list<std::jthread> left;
    {
      std::lock_guard lock(mu_);
      left.swap(tasks_);
      finished_.clear();
    }
    left.clear();
  }

 private:
  std::mutex mu_;
  std::list<std::jthread> tasks_;               // guarded by mu_
  std::list<std::thread::id> finished_;         // guarded by mu_
};

}  // namespace tolvo::ipc
