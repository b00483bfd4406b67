#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tolvo::base {
namespace {

TEST(WorkerPool, EachParticipantRunsOncePerCall) {
  const struct {
    int extra;
    int participants;
    int expected;
  } cases[] = {{0, 1, 1}, {0, 4, 1}, {3, 4, 4}, {3, 2, 2}, {3, 9, 4}, {3, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.extra << " extra, " << c.participants);
    WorkerPool pool(c.extra);
    EXPECT_EQ(pool.size(), c.extra + 1);
    for (int round = 0; round < 200; ++round) {
      std::vector<std::atomic<int>> hits(8);
      const auto caller = std::this_thread::get_id();
      std::atomic<bool> indexZeroOnCaller{false};
      pool.run(c.participants, [&](int i) {
        hits[i].fetch_add(1);
        if (i == 0 && std::this_thread::get_id() == caller) indexZeroOnCaller = true;
      });
      int total = 0;
      for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(hits[i].load(), i < c.expected ? 1 : 0) << "index " << i;
        total += hits[i];
      }
      ASSERT_EQ(total, c.expected);
      if (c.expected > 0) {
        ASSERT_TRUE(indexZeroOnCaller);
      }
    }
  }
}

TEST(WorkerPool, RunReturnsOnlyAfterEveryParticipantFinished) {
  WorkerPool pool(5);
  for (int round = 0; round < 100; ++round) {
    std::atomic<int> finished{0};
    // Alternate between threads that sleep after a run and threads that watch for the next one.
    pool.run(
        6,
        [&](int i) {
          if (i % 2) std::this_thread::yield();
          finished.fetch_add(1);
        },
        round % 2 == 0);
    ASSERT_EQ(finished.load(), 6);
  }
}

}  // namespace
}  // namespace tolvo::base
