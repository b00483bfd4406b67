#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "sysinfo/netwatch.h"

namespace tolvo::sysinfo {
namespace {

using namespace std::chrono_literals;

// Time that moves only when the watcher waits; `onSleep` sees each new time.
class StepClock : public base::TimeSource {
 public:
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool sleep(std::chrono::nanoseconds d, std::stop_token st) override {
    if (st.stop_requested()) return false;
    std::chrono::steady_clock::time_point t;
    {
      std::lock_guard lock(mu_);
      t = now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    }
    if (onSleep) onSleep(t);
    return !st.stop_requested();
  }
  std::function<void(std::chrono::steady_clock::time_point)> onSleep;

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

struct Fixture {
  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
  std::atomic<int> spawns{0};
  std::atomic<int> messages{0};
  std::atomic<std::uint64_t> counter{0};
  std::vector<base::Json> sent;  // the watcher's thread only, read after join
  std::vector<std::jthread> tasks;
  std::shared_ptr<NetWatch> watch;

  Fixture() {
    watch = std::make_shared<NetWatch>(NetWatchLinks{
        .send =
            [this](const base::Json& j) {
              ++messages;
              sent.push_back(j);
            },
        .spawn =
            [this](std::function<void(std::stop_token)> f) {
              ++spawns;
              tasks.emplace_back(std::move(f));
              return true;
            },
        .clock = clock,
        // 125 000 bytes in each second.
        .source =
            [this] {
              IfSample s;
              s.index = 7;
              s.info.name = "eth0";
              s.inBytes = counter += 125'000;
              s.outBytes = 0;
              return std::vector<IfSample>{s};
            },
    });
  }
  void joinAll() {
    for (auto& t : tasks) {
      if (t.joinable()) t.join();
    }
  }
};

TEST(NetWatch, OneRequestGivesThirtySecondsOfFigures) {
  Fixture f;
  f.watch->set(true);
  f.joinAll();
  EXPECT_EQ(f.spawns.load(), 1);
  EXPECT_LE(f.messages.load(), 30);
  EXPECT_GE(f.messages.load(), 29);
  ASSERT_FALSE(f.sent.empty());
  EXPECT_EQ(f.sent[0]["t"], "net");
  ASSERT_TRUE(f.sent[0]["nets"].is_array());
  EXPECT_EQ(f.sent[0]["nets"][0]["rx"], 125'000);  // the baseline makes the first figure real
}

TEST(NetWatch, RenewingEveryTwentySecondsKeepsOneWatcherGoing) {
  Fixture f;
  const auto start = f.clock->now();
  int renewals = 0;
  f.clock->onSleep = [&](std::chrono::steady_clock::time_point t) {
    // Renewed at 20, 40 and 60 s; the figures run to 90 s.
    if (renewals < 3 && t - start >= std::chrono::seconds(20 * (renewals + 1))) {
      ++renewals;
      f.watch->set(true);
    }
  };
  f.watch->set(true);
  f.joinAll();
  EXPECT_EQ(f.spawns.load(), 1);
  EXPECT_GE(f.messages.load(), 88);
  EXPECT_LE(f.messages.load(), 90);
}

TEST(NetWatch, OffStopsAtTheNextTickAndOnStartsAgain) {
  Fixture f;
  const auto start = f.clock->now();
  f.clock->onSleep = [&](std::chrono::steady_clock::time_point t) {
    if (t - start == 5s) f.watch->set(false);
  };
  f.watch->set(true);
  f.joinAll();
  EXPECT_EQ(f.messages.load(), 4);
  f.clock->onSleep = nullptr;
  f.watch->set(true);
  f.joinAll();
  EXPECT_EQ(f.spawns.load(), 2);
  EXPECT_GE(f.messages.load(), 4 + 29);
}

TEST(NetWatch, EndsWithItsTechnician) {
  Fixture f;
  std::stop_source peer;
  f.clock->onSleep = [&](std::chrono::steady_clock::time_point) {
    if (f.messages.load() == 3) peer.request_stop();
  };
  // The spawn here hands the watcher the technician's token, as a peer's task does.
  auto watch = std::make_shared<NetWatch>(NetWatchLinks{
      .send = [&](const base::Json&) { ++f.messages; },
      .spawn =
          [&](std::function<void(std::stop_token)> fn) {
            f.tasks.emplace_back([fn, tok = peer.get_token()] { fn(tok); });
            return true;
          },
      .clock = f.clock,
      .source = [] { return std::vector<IfSample>{}; },
  });
  watch->set(true);
  f.joinAll();
  EXPECT_EQ(f.messages.load(), 3);
}

}  // namespace
}  // namespace tolvo::sysinfo
