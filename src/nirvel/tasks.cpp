#include "nirvel/tasks.h"

namespace tolvo::nirvel {

void Tasks::reapLocked(std::list<Entry>& out) {
  for (auto it = running_.begin(); it != running_.end();) {
    auto next = std::next(it);
    if (it->done) out.splice(out.end(), running_, it);
    it = next;
  }
}

void Tasks::spawn(std::function<void(std::stop_token)> task) {
  std::list<Entry> finished;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    reapLocked(finished);
    auto& entry = running_.emplace_back();
    Entry* self = &entry;
    // The thread is assigned under the lock, so it cannot mark itself done before it exists.
    entry.thread = std::jthread([this, self, task = std::move(task)](std::stop_token st) {
      task(st);
      std::lock_guard l(mu_);
      self->done = true;
    });
  }
  // `finished` joins the reaped threads here, outside the lock.
}

void Tasks::stopAll() {
  std::list<Entry> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    all.swap(running_);
  }
  for (auto& e : all) e.thread.request_stop();
  all.clear();
}

}  // namespace tolvo::nirvel
