// A small persistent set of threads for work split per frame (the encoder's rows and runs, the
// scaler's rows, the conversion of a captured screen): each part runs on the calling thread plus
// these, so a frame never pays for starting threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "base/function_ref.h"

namespace tolvo::base {

class WorkerPool {
 public:
  // `extra` threads besides the caller; zero makes every run() a plain call.
  explicit WorkerPool(int extra);
  ~WorkerPool();  // stops and joins the threads
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The most participants run() can use: the caller and the extra threads.
  int size() const { return int(threads_.size()) + 1; }

  // Calls body(0) on the calling thread and body(1) .. body(participants - 1) on pool threads,
  // and returns once every call has returned. Participants beyond size() are not started.
  // Not reentrant: one run at a time, from one thread. `anotherFollows` says that the caller
  // expects to call run() again right away: the pool threads then keep watching for it briefly
  // instead of going to sleep, since waking a sleeping thread costs more than a short phase.
  void run(int participants, FunctionRef<void(int)> body, bool anotherFollows = false);

 private:
  void loop(std::stop_token stop, int index);

  std::mutex mu_;
  std::condition_variable_any wake_;  // pool threads wait here for a new generation
  std::condition_variable done_;      // the caller waits here for `running_` to reach zero
  // Written under mu_; also read without it by threads that spin between the phases of a frame.
  std::atomic<std::uint64_t> generation_{0};
  // Guarded by mu_:
  int participants_ = 0;
  int running_ = 0;
  bool spin_ = false;
  FunctionRef<void(int)>* body_ = nullptr;

  std::vector<std::jthread> threads_;  // last member: joined before the state above goes away
};

}  // namespace tolvo::base
