#include "audio/block_queue.h"

namespace tolvo::audio {

bool BlockQueue::push(std::vector<float> block) {
  {
    std::lock_guard lock(mu_);
    if (data_.size() >= capacity_) return false;
    data_.push_back(std::move(block));
  }
  cv_.notify_all();
  return true;
}

void BlockQueue::fail(std::string text) {
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = std::move(text);
  }
  cv_.notify_all();
}

base::Result<std::vector<float>> BlockQueue::read(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [&] { return !data_.empty() || err_; });
  if (!data_.empty()) {
    std::vector<float> out = std::move(data_.front());
    data_.pop_front();
    for (; !data_.empty(); data_.pop_front()) {
      out.insert(out.end(), data_.front().begin(), data_.front().end());
    }
    return out;
  }
  if (err_) return base::fail(*err_);
  return std::vector<float>{};
}

}  // namespace tolvo::audio
