#include "base/sync.h"

#include <atomic>

#include <gtest/gtest.h>

namespace tolvo::base {
namespace {

using namespace std::chrono_literals;

TEST(SyncTest, SleepForWakesOnStop) {
  std::stop_source src;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    src.request_stop();
  });
  auto t0 = Clock::now();
  EXPECT_FALSE(sleepFor(src.get_token(), 30s));
  EXPECT_LT(Clock::now() - t0, 10s);
  EXPECT_TRUE(sleepFor({}, 1ms));
  EXPECT_FALSE(sleepFor(src.get_token(), 1ms));  // already stopped
}

// A stop callback that is still running on the stopping thread when its owner goes away: the
// owner must wait for it and then carry on (a libstdc++ semaphore once hung here on Windows).
TEST(SyncTest, CallbackRemovedWhileRunningDoesNotHang) {
  for (int i = 0; i < 200; ++i) {
    std::stop_source src;
    std::atomic<int> phase{0};
    std::jthread owner([&] {
      std::stop_callback cb(src.get_token(), [&] {
        phase = 2;
        std::this_thread::sleep_for(100us);
      });
      phase = 1;
      while (phase.load() < 2) std::this_thread::yield();
    });
    while (phase.load() < 1) std::this_thread::yield();
    src.request_stop();
  }
}

TEST(SyncTest, CancelChildFollowsParentButNotTheOtherWay) {
  Cancel parent;
  {
    Cancel child(parent.token());
    child.stop();
    EXPECT_TRUE(child.stopped());
    EXPECT_FALSE(parent.stopped());
  }
  Cancel child(parent.token());
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    parent.stop();
  });
  EXPECT_TRUE(child.waitFor(30s));
  EXPECT_TRUE(child.stopped());
  Cancel late(parent.token());  // made from an already stopped parent
  EXPECT_TRUE(late.stopped());
}

TEST(SyncTest, SignalIsSeenByEveryWaiter) {
  Signal sig;
  EXPECT_FALSE(sig.waitFor(5ms));
  std::atomic<int> woke{0};
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&] {
        if (sig.wait()) ++woke;
      });
    }
    std::this_thread::sleep_for(10ms);
    sig.set();
    sig.set();
  }
  EXPECT_EQ(woke.load(), 4);
  EXPECT_TRUE(sig.isSet());
  EXPECT_TRUE(sig.waitFor(0ms));

  Signal never;
  std::stop_source src;
  src.request_stop();
  EXPECT_FALSE(never.wait(src.get_token()));
  EXPECT_FALSE(never.waitFor(30s, src.get_token()));
}

TEST(SyncTest, BoundedQueueBlocksWhenFullAndHonoursStop) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.tryPost(1));
  EXPECT_TRUE(q.post(2));
  EXPECT_FALSE(q.tryPost(3));

  std::stop_source src;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    src.request_stop();
  });
  EXPECT_FALSE(q.post(3, src.get_token()));  // full until stopped: not queued
  EXPECT_EQ(q.size(), 2u);

  // A blocked post goes through once a slot frees.
  std::jthread consumer([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(q.pop(), 1);
  });
  EXPECT_TRUE(q.post(4));
  consumer.join();
  EXPECT_EQ(q.pop(), 2);
  EXPECT_EQ(q.pop(), 4);
  EXPECT_EQ(q.popFor(10ms), std::nullopt);
  EXPECT_EQ(q.pop(src.get_token()), std::nullopt);
}

TEST(SyncTest, ClosedQueueDrainsThenEnds) {
  BoundedQueue<std::string> q(4);
  ASSERT_TRUE(q.post("a"));
  ASSERT_TRUE(q.post("b"));
  std::jthread closer([&] {
    std::this_thread::sleep_for(10ms);
    q.close();
  });
  EXPECT_EQ(q.pop(), "a");
  EXPECT_EQ(q.pop(), "b");
  EXPECT_EQ(q.pop(), std::nullopt);  // woken by close
  EXPECT_FALSE(q.post("c"));
  EXPECT_FALSE(q.tryPost("c"));
}

TEST(SyncTest, QueueKeepsOrderAcrossThreads) {
  BoundedQueue<int> q(3);
  std::vector<int> got;
  {
    std::jthread producer([&] {
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(q.post(i));
      q.close();
    });
    while (auto v = q.pop()) got.push_back(*v);
  }
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i], i);
}

}  // namespace
}  // namespace tolvo::base
