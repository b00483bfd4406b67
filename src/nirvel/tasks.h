// A set of background tasks owned by one object: each runs on its own std::jthread, finished
// ones are joined as new ones start, and the rest are stopped and joined with the set.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tolvo::nirvel {

class Tasks {
 public:
  Tasks() = default;
  ~Tasks() { stopAll(); }
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Starts `task`; after stopAll it is not started.
  void spawn(std::function<void(std::stop_token)> task);
  // Requests stop of every task and joins them; later spawns do nothing.
  void stopAll();

 private:
  struct Entry {
    std::jthread thread;
    bool done = false;  // guarded by mu_
  };
  void reapLocked(std::list<Entry>& out);

  std::mutex mu_;
  std::list<Entry> running_;  // guarded by mu_
  bool closed_ = false;       // guarded by mu_
};

}  // namespace tolvo::nirvel
