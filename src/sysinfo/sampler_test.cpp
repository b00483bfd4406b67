#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "sysinfo/sysinfo.h"

namespace tolvo::sysinfo {
namespace {

using namespace std::chrono_literals;

IfSample iface(std::uint64_t index, std::uint64_t in, std::uint64_t out) {
  IfSample s;
  s.index = index;
  s.info.name = "if" + std::to_string(index);
  s.inBytes = in;
  s.outBytes = out;
  return s;
}

TEST(Sampler, FiguresNeedMoreThanAFifthOfASecondAndCountersThatGrew) {
  std::vector<IfSample> next;
  Sampler::Clock::time_point now{};
  Sampler s([&] { return next; }, [&] { return now; });

  next = {iface(1, 1000, 500), iface(2, 0, 0)};
  auto r = s.Sample();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].rx, 0u);  // no previous sample

  // Exactly 0.2 s later: no figure yet, but the counters become the new baseline.
  now += 200ms;
  next = {iface(1, 3000, 900), iface(2, 10, 10)};
  r = s.Sample();
  EXPECT_EQ(r[0].rx, 0u);
  EXPECT_EQ(r[0].tx, 0u);

  now += 500ms;
  next = {iface(1, 4000, 1900), iface(2, 5, 20), iface(3, 100, 100)};
  r = s.Sample();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].rx, 2000u);  // 1000 bytes in 0.5 s
  EXPECT_EQ(r[0].tx, 2000u);
  EXPECT_EQ(r[1].rx, 0u);  // went backwards
  EXPECT_EQ(r[1].tx, 20u);
  EXPECT_EQ(r[2].rx, 0u);  // new interface

  // An interface that vanished and came back starts over.
  now += 1s;
  next = {iface(1, 5000, 2900)};
  (void)s.Sample();
  now += 1s;
  next = {iface(1, 6000, 3900), iface(3, 900, 900)};
  r = s.Sample();
  EXPECT_EQ(r[0].rx, 1000u);
  EXPECT_EQ(r[1].rx, 0u);
}

TEST(SlowCache, RunsTheQueryOnceForConcurrentAndLaterCallers) {
  std::atomic<int> runs{0};
  SlowCache cache([&] {
    ++runs;
    std::this_thread::sleep_for(50ms);
    SlowFacts f;
    f.cpu = "cpu";
    return f;
  });
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { EXPECT_EQ(cache.get().cpu, "cpu"); });
  }
  threads.clear();
  EXPECT_EQ(cache.get().cpu, "cpu");
  EXPECT_EQ(runs.load(), 1);

  // A query that found nothing is not repeated either.
  int empty = 0;
  SlowCache none([&] {
    ++empty;
    return SlowFacts{};
  });
  (void)none.get();
  (void)none.get();
  EXPECT_EQ(empty, 1);
}

}  // namespace
}  // namespace tolvo::sysinfo
