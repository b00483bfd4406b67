// One thread that runs every screen and input operation, in arrival order. Windows needs it to
// follow the input desktop; X11 needs it because a display connection and the images made on it
// belong to one thread. Callers block until their operation has run and get its result.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace tolvo::platform {

class DeskThread {
 public:
  // `follow` runs on the thread before every operation (the Windows layer re-attaches to the
  // input desktop there); it may be empty.
  explicit DeskThread(std::function<void()> follow = {});
  ~DeskThread();  // runs what is queued, then joins
  DeskThread(const DeskThread&) = delete;
  DeskThread& operator=(const DeskThread&) = delete;

  // Runs `op` on the thread and returns its result. Called from the thread itself (an operation
  // that calls another), it runs at once instead of waiting for itself.
  template <typename F>
  std::invoke_result_t<F> run(F&& op) {
    using R = std::invoke_result_t<F>;
    if (onThread()) {
      if (follow_) follow_();
      return std::forward<F>(op)();
    }
    std::packaged_task<R()> task(std::forward<F>(op));
    std::future<R> result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }

  bool onThread() const { return std::this_thread::get_id() == id_; }

 private:
  void post(std::function<void()> call);
  void loop(std::stop_token st);

  std::function<void()> follow_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> calls_;
  std::thread::id id_;
  std::jthread thread_;
};

}  // namespace tolvo::platform
