#include "base/sync.h"

#include <algorithm>
#include <utility>

namespace tolvo::base {

bool sleepUntil(std::stop_token st, Clock::time_point deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing but the stop or the deadline ends this wait.
  cv.wait_until(lock, st, deadline, [] { return false; });
  return !st.stop_requested();
}

bool sleepFor(std::stop_token st, Clock::duration d) {
  return sleepUntil(st, Clock::now() + d);
}

Cancel::Cancel(std::stop_token parent) { follow(std::move(parent)); }

Cancel::Cancel(std::stop_token a, std::stop_token b) {
  follow(std::move(a));
  follow(std::move(b));
}

void Cancel::follow(std::stop_token parent) {
  if (!parent.stop_possible()) return;
  auto& slot = link_ ? link2_ : link_;
  slot = std::make_unique<std::stop_callback<std::function<void()>>>(
      std::move(parent), std::function<void()>([this] { source_.request_stop(); }));
}

void Signal::set() {
  std::lock_guard lock(mu_);
  set_ = true;
  cv_.notify_all();
}

bool Signal::isSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

bool Signal::wait(std::stop_token st) const {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, st, [&] { return set_; });
}

bool Signal::waitFor(Clock::duration d, std::stop_token st) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, st, Clock::now() + d, [&] { return set_; });
}

WorkerPool::WorkerPool(std::size_t workers) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this, i](std::stop_token st) { run(st, i); });
  }
}

WorkerPool::~WorkerPool() {
  for (auto& t : threads_) t.request_stop();
  {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  threads_.clear();  // joins
}

void WorkerPool::run(std::stop_token st, std::size_t worker) {
  while (true) {
    std::function<void(std::size_t)> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, st, [&] { return !jobs_.empty(); });
      // Queued work is finished even after a stop so that no batch waits forever.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job(worker);
  }
}

void WorkerPool::push(std::function<void(std::size_t)> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  cv_.notify_one();
}

WorkerPool::Batch::~Batch() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_ == 0; });
}

void WorkerPool::Batch::submit(Task task) {
  {
    std::lock_guard lock(mu_);
    ++pending_;
  }
  pool_.push([this, task = std::move(task)](std::size_t worker) {
    std::exception_ptr err;
    try {
      task(worker);
    } catch (...) {
      err = std::current_exception();
    }
    done(err);
  });
}

void WorkerPool::Batch::done(std::exception_ptr err) {
  std::lock_guard lock(mu_);
  if (err && !error_) error_ = err;
  --pending_;
  if (pending_ == 0) cv_.notify_all();
}

void WorkerPool::Batch::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_ == 0; });
  if (error_) {
    auto err = std::exchange(error_, nullptr);
    std::rethrow_exception(err);
  }
}

void WorkerPool::forEach(std::size_t count,
                         const std::function<void(std::size_t i, std::size_t worker)>& task) {
  Batch batch(*this);
  for (std::size_t i = 0; i < count; ++i) {
    batch.submit([&task, i](std::size_t worker) { task(i, worker); });
  }
  batch.wait();
}

}  // namespace tolvo::base
