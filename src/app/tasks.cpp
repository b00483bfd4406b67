#include "app/tasks.h"

namespace tolvo::app {

bool Tasks::spawn(std::function<void(std::stop_token)> f) {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  reapLocked();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Task t;
  t.finished = finished;
  t.thread = std::jthread([f = std::move(f), finished](std::stop_token st) {
    f(st);
    finished->store(true);
  });
  tasks_.push_back(std::move(t));
  return true;
}

void Tasks::stopAll() {
  std::lock_guard lock(mu_);
  for (auto& t : tasks_) t.thread.request_stop();
}

void Tasks::joinAll() {
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (auto& t : tasks_) t.thread.request_stop();
    all.swap(tasks_);
  }
  // Joined outside the lock: a task that is finishing may still want to spawn (refused).
  for (auto& t : all) {
    if (t.thread.joinable() && t.thread.get_id() != std::this_thread::get_id())
      t.thread.join();
    else if (t.thread.joinable())
      t.thread.detach();  // never happens by contract; never hang
  }
}

bool Tasks::idle() {
  std::lock_guard lock(mu_);
  reapLocked();
  return tasks_.empty();
}

void Tasks::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tolvo::app
