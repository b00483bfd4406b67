#include "base/task_set.h"

#include <system_error>

namespace tolvo::base {

bool TaskSet::spawn(std::move_only_function<void(std::stop_token)> f) {
  std::list<Task> finished;  // joined after the lock is released
  std::lock_guard lock(mu_);
  if (closing_) return false;
  reapLocked(finished);
  auto& task = tasks_.emplace_back();
  Task* self = &task;
  try {
    // Assigned under the lock, so the thread cannot mark itself finished before it exists.
    task.thread = std::jthread([this, self, f = std::move(f)](std::stop_token st) mutable {
      f(st);
      std::lock_guard l(mu_);
      self->finished = true;
    });
  } catch (const std::system_error&) {
    tasks_.pop_back();
    return false;
  }
  return true;
}

void TaskSet::stopAll() {
  std::lock_guard lock(mu_);
  for (auto& t : tasks_) t.thread.request_stop();
}

void TaskSet::joinAll() {
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (auto& t : tasks_) t.thread.request_stop();
    // The calling task, if it is one of ours, stays in the list for the destructor.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->thread.get_id() != std::this_thread::get_id()) all.splice(all.end(), tasks_, it);
      it = next;
    }
  }
  all.clear();  // joins outside the lock: a finishing task takes it to mark itself
}

std::size_t TaskSet::running() {
  std::list<Task> finished;
  std::lock_guard lock(mu_);
  reapLocked(finished);
  return tasks_.size();
}

void TaskSet::reapLocked(std::list<Task>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->finished) out.splice(out.end(), tasks_, it);
    it = next;
  }
}

}  // namespace tolvo::base
