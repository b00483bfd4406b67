// The captured blocks between a sound source's capture thread and the stream's reader: bounded
// (a block that finds it full is dropped, so a stalled reader costs a fixed amount of memory and
// never holds the device back), and a reader waits a limited time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tolvo::audio {

class BlockQueue {
 public:
  explicit BlockQueue(std::size_t capacity = 64) : capacity_(capacity) {}

  // From the capture thread; false when the block was dropped.
  bool push(std::vector<float> block);
  // The capture failed; the reader gets it once the blocks before it are read.
  void fail(std::string text);

  // Waits up to `wait` for a block or the failure: every block already waiting, joined, or the
  // failure, or empty on time-out.
  base::Result<std::vector<float>> read(std::chrono::milliseconds wait);

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<float>> data_;  // guarded by mu_
  std::optional<std::string> err_;       // guarded by mu_
};

}  // namespace tolvo::audio
