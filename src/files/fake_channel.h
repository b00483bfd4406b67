// A "files" channel in memory: what the agent sends is kept in order, the buffered amount is
// set by the test, and the peer's close is a stop source.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "files/transfer.h"

namespace tolvo::files {

class MemoryChannel final : public FileChannel {
 public:
  struct Sent {
    bool binary;
    std::string data;
  };
  bool open() const override { return open_; }
  std::uint64_t bufferedAmount() const override { return buffered; }
  base::Status sendText(std::string_view text) override { return push(false, text); }
  base::Status sendBinary(std::span<const std::uint8_t> b) override {
    return push(true, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  std::stop_token closed() const override { return closed_.get_token(); }

  void close() {
    open_ = false;
    closed_.request_stop();
  }
  std::vector<Sent> sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }
  std::vector<FileCtl> controls() const {
    std::vector<FileCtl> out;
    for (const auto& s : sent()) {
      if (!s.binary) out.push_back(*decodeFileCtl(s.data));
    }
    return out;
  }
  std::string bytes() const {
    std::string out;
    for (const auto& s : sent()) {
      if (s.binary) out += s.data;
    }
    return out;
  }
  // Waits until `n` messages went out (or 5 s).
  bool waitSent(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return sent_.size() >= n; });
  }

  std::atomic<std::uint64_t> buffered{0};
  std::atomic<bool> grow{false};   // binary sends add to the buffered amount (nobody drains it)
  std::atomic<int> failAfter{-1};  // sends left before every send fails; -1: never

 private:
  base::Status push(bool binary, std::string_view data) {
    std::lock_guard lk(mu_);
    if (!open_) return base::fail("el canal está cerrado");
    if (failAfter == 0) return base::fail("envío fallido");
    if (failAfter > 0) --failAfter;
    if (binary && grow) buffered += data.size();
    sent_.push_back({binary, std::string(data)});
    cv_.notify_all();
    return base::ok();
  }
  std::atomic<bool> open_{true};
  std::stop_source closed_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
};

}  // namespace tolvo::files
