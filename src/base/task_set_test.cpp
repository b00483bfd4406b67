#include "base/task_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/sync.h"

namespace tolvo::base {
namespace {

using namespace std::chrono_literals;

TEST(TaskSetTest, JoinAllStopsEveryTaskAndRefusesLaterOnes) {
  std::atomic<int> ended{0};
  TaskSet tasks;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(tasks.spawn([&](std::stop_token st) {
      sleepFor(st, 60s);
      ++ended;
    }));
  }
  EXPECT_EQ(tasks.running(), 8u);
  tasks.joinAll();
  EXPECT_EQ(ended.load(), 8);
  EXPECT_EQ(tasks.running(), 0u);
  bool ran = false;
  EXPECT_FALSE(tasks.spawn([&](std::stop_token) { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(TaskSetTest, FinishedTasksAreJoinedAsNewOnesStart) {
  TaskSet tasks;
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(tasks.spawn([](std::stop_token) {}));
  // Every task above returns at once; what is left running is what has not been reaped yet.
  Signal done;
  ASSERT_TRUE(tasks.spawn([&](std::stop_token) { done.set(); }));
  ASSERT_TRUE(done.waitFor(10s));
  auto deadline = Clock::now() + 10s;
  while (tasks.running() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(tasks.running(), 0u);
}

TEST(TaskSetTest, StopAllStopsWithoutClosing) {
  TaskSet tasks;
  Signal stopped;
  ASSERT_TRUE(tasks.spawn([&](std::stop_token st) {
    if (!sleepFor(st, 60s)) stopped.set();
  }));
  tasks.stopAll();
  EXPECT_TRUE(stopped.waitFor(10s));
  EXPECT_TRUE(tasks.spawn([](std::stop_token) {}));
}

TEST(TaskSetTest, ATaskThatJoinsItsOwnSetDoesNotHang) {
  Signal joined;
  {
    TaskSet tasks;
    ASSERT_TRUE(tasks.spawn([&](std::stop_token st) { sleepFor(st, 60s); }));
    ASSERT_TRUE(tasks.spawn([&](std::stop_token) {
      tasks.joinAll();
      joined.set();
    }));
    EXPECT_TRUE(joined.waitFor(10s));
  }  // the destructor joins the task that called joinAll
}

TEST(CancelTest, StoppedByEitherParent) {
  for (int which = 0; which < 2; ++which) {
    Cancel a, b;
    Cancel both(a.token(), b.token());
    EXPECT_FALSE(both.stopped());
    (which == 0 ? a : b).stop();
    EXPECT_TRUE(both.stopped()) << which;
    EXPECT_FALSE((which == 0 ? b : a).stopped());
  }
  Cancel a;
  Cancel unlinked(a.token(), std::stop_token{});
  a.stop();
  EXPECT_TRUE(unlinked.stopped());
}

}  // namespace
}  // namespace tolvo::base
