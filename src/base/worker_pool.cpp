#include "base/worker_pool.h"

#include <chrono>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvo::base {

namespace {

// How long a thread watches for the next phase when the caller said one follows.
constexpr auto kSpin = std::chrono::microseconds(50);

void cpuRelax() {
#if defined(__SSE2__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

WorkerPool::WorkerPool(int extra) {
  threads_.reserve(extra > 0 ? extra : 0);
  for (int i = 0; i < extra; ++i) {
    threads_.emplace_back([this, i](std::stop_token stop) { loop(stop, i + 1); });
  }
}

WorkerPool::~WorkerPool() {
  for (auto& t : threads_) t.request_stop();
  threads_.clear();  // joins; each loop sees its stop request through wake_
}

void WorkerPool::run(int participants, FunctionRef<void(int)> body, bool anotherFollows) {
  if (participants > size()) participants = size();
  if (participants <= 1) {
    if (participants == 1) body(0);
    return;
  }
  {
    std::lock_guard lock(mu_);
    body_ = &body;
    participants_ = participants;
    running_ = participants - 1;
    spin_ = anotherFollows;
    generation_.fetch_add(1, std::memory_order_release);
  }
  wake_.notify_all();
  body(0);
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return running_ == 0; });
  body_ = nullptr;
}

void WorkerPool::loop(std::stop_token stop, int index) {
  std::uint64_t seen = 0;
  std::unique_lock lock(mu_);
  while (true) {
    if (!wake_.wait(lock, stop, [&] { return generation_.load() != seen; })) return;
    seen = generation_.load();
    if (index >= participants_) continue;
    FunctionRef<void(int)>* body = body_;
    const bool spin = spin_;
    lock.unlock();
    (*body)(index);
    lock.lock();
    if (--running_ == 0) done_.notify_one();
    if (!spin) continue;
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kSpin;
    while (generation_.load(std::memory_order_acquire) == seen && !stop.stop_requested() &&
           std::chrono::steady_clock::now() < until) {
      cpuRelax();
    }
    lock.lock();
  }
}

}  // namespace tolvo::base
