#include "platform/desk_thread.h"

namespace tolvo::platform {

DeskThread::DeskThread(std::function<void()> follow) : follow_(std::move(follow)) {
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  thread_ = std::jthread([this, &started](std::stop_token st) {
    started.set_value(std::this_thread::get_id());
    loop(st);
  });
  id_ = id.get();
}

DeskThread::~DeskThread() {
  thread_.request_stop();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DeskThread::post(std::function<void()> call) {
  {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(call));
  }
  cv_.notify_one();
}

void DeskThread::loop(std::stop_token st) {
  for (;;) {
    std::function<void()> call;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, st, [&] { return !calls_.empty(); });
      // A stop with work still queued runs that work first, so no caller waits forever.
      if (calls_.empty()) return;
      call = std::move(calls_.front());
      calls_.pop_front();
    }
    if (follow_) follow_();
    call();
  }
}

}  // namespace tolvo::platform
