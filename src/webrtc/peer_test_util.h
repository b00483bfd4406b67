// Helpers for tests with two peer connections in one process.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/inbox_test_util.h"
#include "webrtc/webrtc.h"

namespace tolvo::net::testing {

using namespace std::chrono_literals;

// Mailbox filled by callbacks on the engine's thread and read by the test. Connecting two real
// peers takes longer than the base default, so the waits here are longer too.
template <typename T>
class Inbox : public base::testing::Inbox<T> {
 public:
  std::optional<T> pop(std::chrono::milliseconds timeout = 10s) {
    return base::testing::Inbox<T>::pop(timeout);
  }
};

template <typename P>
bool eventually(P pred, std::chrono::milliseconds timeout = 10s) {
  return base::testing::eventually(std::move(pred), timeout);
}

// Carries each side's trickled candidates to the other side on a thread of its own (adding a
// candidate waits for the engine, which a callback must not do).
class CandidateLink {
 public:
  CandidateLink(PeerConnectionPtr a, PeerConnectionPtr b) : a_(a), b_(b) {
    a->onLocalCandidate([this](IceCandidate c) { push(0, std::move(c)); });
    b->onLocalCandidate([this](IceCandidate c) { push(1, std::move(c)); });
    a->onGatheringDone([this] { gathered_.push(0); });
    b->onGatheringDone([this] { gathered_.push(1); });
    pump_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~CandidateLink() {
    a_->onLocalCandidate(nullptr);
    b_->onLocalCandidate(nullptr);
    a_->onGatheringDone(nullptr);
    b_->onGatheringDone(nullptr);
    pump_.request_stop();
    cv_.notify_all();
  }
  // Both descriptions are set: candidates may flow now.
  void start() {
    {
      std::lock_guard lock(mu_);
      started_ = true;
    }
    cv_.notify_all();
  }
  int failures() const { return failures_; }
  std::vector<IceCandidate> sentBy(int side) {
    std::lock_guard lock(mu_);
    return side == 0 ? fromA_ : fromB_;
  }
  Inbox<int> gathered_;

 private:
  void push(int from, IceCandidate c) {
    {
      std::lock_guard lock(mu_);
      (from == 0 ? fromA_ : fromB_).push_back(c);
      queue_.emplace_back(from, std::move(c));
    }
    cv_.notify_all();
  }
  void run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      cv_.wait(lock, [&] { return st.stop_requested() || (started_ && !queue_.empty()); });
      if (st.stop_requested()) return;
      auto [from, c] = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      auto st2 = (from == 0 ? b_ : a_)->addRemoteCandidate(c);
      if (!st2) {
        ADD_FAILURE() << "addRemoteCandidate: " << st2.error().text();
        ++failures_;
      }
      lock.lock();
    }
  }

  PeerConnectionPtr a_, b_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool started_ = false;
  std::deque<std::pair<int, IceCandidate>> queue_;
  std::vector<IceCandidate> fromA_, fromB_;
  std::atomic<int> failures_{0};
  std::jthread pump_;
};

// The offer/answer exchange, offer from `a`.
inline void negotiate(PeerConnection& a, PeerConnection& b, CandidateLink& link) {
  auto offer = a.createOffer();
  ASSERT_TRUE(offer) << offer.error().text();
  EXPECT_EQ(offer->type, "offer");
  ASSERT_TRUE(a.setLocalDescription(*offer));
  ASSERT_TRUE(b.setRemoteDescription(*offer));
  auto answer = b.createAnswer();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->type, "answer");
  ASSERT_TRUE(b.setLocalDescription(*answer));
  ASSERT_TRUE(a.setRemoteDescription(*answer));
  link.start();
}

inline bool inPrivateNetwork() {
  return std::getenv("TOLVO_NETNS") != nullptr;
}

#define TOLVO_NEEDS_PRIVATE_NETWORK()                                                     \
  if (!::tolvo::net::testing::inPrivateNetwork())                                         \
  GTEST_SKIP() << "needs its own network namespace: run through src/webrtc/netns-run as " \
                  "root (ctest does)"

}  // namespace tolvo::net::testing
