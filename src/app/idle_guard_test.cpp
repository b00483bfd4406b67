// The inactivity guard on a fake wall clock: hours of ticks run at once.
#include "app/idle_guard.h"

#include <gmock/gmock.h>

#include <mutex>
#include <optional>
#include <thread>

#include "app/human_dur.h"
#include "app/sleep_time_test.h"
#include "base/sync.h"

namespace tolvo::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A wall clock that only moves when told.
struct FakeWall {
  std::chrono::system_clock::time_point now{std::chrono::hours(24 * 365 * 50)};
  base::WallClock clock() {
    return [this] { return now; };
  }
};

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
  base::LoggerPtr logger() {
    return base::textLogger([this](std::string_view l) {
      std::lock_guard g(mu);
      lines.emplace_back(l);
    });
  }
};

std::string warning(int m) {
  return "Llevas mucho tiempo sin usar el equipo remoto: la sesión se cerrará en " +
         std::to_string(m) + (m == 1 ? " minuto" : " minutos") +
         " por inactividad. Mueve el ratón sobre la pantalla para seguir.";
}

TEST(HumanDur, SecondsMinutesAndWholeHours) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{{45s, "45 s"},
                                         {59s + 999ms, "59 s"},
                                         {60s, "1 min"},
                                         {8min + 59s, "8 min"},
                                         {1h, "1 hora"},
                                         {3h, "3 horas"},
                                         {5h, "5 horas"},
                                         {2h + 30min, "150 min"},
                                         {1h + 1s, "60 min"}}) {
    EXPECT_EQ(humanDur(c.d), c.want);
  }
}

TEST(IdleSettings, LimitMarginAndTickPeriod) {
  EXPECT_EQ(idleLimit(0ns), 5h);
  EXPECT_EQ(idleLimit(-1s), 5h);
  EXPECT_EQ(idleLimit(8min), 8min);
  EXPECT_EQ(idleMargin(8min), 2min);
  EXPECT_EQ(idleMargin(10min), 150s);
  EXPECT_EQ(idleMargin(11min), 5min);
  EXPECT_EQ(idleMargin(0ns), 5min);
  EXPECT_EQ(idleTickPeriod(0ns), 60s);  // 5 h / 20 = 15 min, clamped
  EXPECT_EQ(idleTickPeriod(8min), 24s);
  EXPECT_EQ(idleTickPeriod(10s), 1s);  // 0.5 s, clamped up
  EXPECT_EQ(idleEndMessage(0ns),
            "Sesión cerrada por inactividad del técnico (5 horas sin usar el equipo).");
  EXPECT_EQ(idleEndMessage(8min),
            "Sesión cerrada por inactividad del técnico (8 min sin usar el equipo).");
}

// The ticker and the check together, as the loop runs them, over a fake clock: each sleep
// moves the clock by the period.
struct Timeline {
  struct Notice {
    std::chrono::nanoseconds at;
    std::string text;
  };
  std::vector<Notice> notices;
  std::optional<std::chrono::nanoseconds> endedAt;
  int ticks = 0;
};

Timeline runUntilEnd(std::chrono::nanoseconds configured, FakeWall& wall, TechActivity& act,
                     base::Logger& log,
                     const std::function<void(std::chrono::nanoseconds)>& at = {}) {
  Timeline tl;
  const auto start = wall.now;
  std::stop_source stop;
  auto sleep = [&](std::chrono::nanoseconds d, std::stop_token) {
    wall.now += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    return true;
  };
  testing::SleepTime time(sleep);
  runIdleTicker(configured, stop.get_token(), time, [&] {
    ++tl.ticks;
    const auto elapsed = wall.now - start;
    if (at) at(elapsed);
    auto notice = [&](const std::string& s) { tl.notices.push_back({elapsed, s}); };
    if (checkIdle(&act, configured, "Marta", log, notice)) {
      tl.endedAt = elapsed;
      stop.request_stop();
    }
    if (tl.ticks > 100000) stop.request_stop();
  });
  return tl;
}

TEST(CheckIdle, DefaultLimitWarnsOnceAtFourHoursFiftyFiveThenEndsAtFive) {
  FakeWall wall;
  TechActivity act(wall.clock());
  Lines lines;
  auto log = lines.logger();
  auto tl = runUntilEnd(0ns, wall, act, *log);
  ASSERT_EQ(tl.notices.size(), 1u);
  EXPECT_EQ(tl.notices[0].at, 4h + 55min);  // the first check at or after 4 h 55 min
  EXPECT_EQ(tl.notices[0].text, warning(5));
  ASSERT_TRUE(tl.endedAt);
  EXPECT_EQ(*tl.endedAt, 5h);
  EXPECT_EQ(tl.ticks, 300);  // one check a minute
  ASSERT_EQ(lines.lines.size(), 1u);
  EXPECT_THAT(lines.lines[0], HasSubstr("sesión cerrada por inactividad del técnico"));
  EXPECT_THAT(lines.lines[0], HasSubstr("tecnico=Marta sinActividad=18000"));
}

TEST(CheckIdle, ActivityClearsTheWarningAndRestartsTheCount) {
  FakeWall wall;
  TechActivity act(wall.clock());
  auto log = base::discardLogger();
  bool touched = false;
  // The technician moves the mouse once, right after being warned.
  auto tl = runUntilEnd(0ns, wall, act, *log, [&](std::chrono::nanoseconds elapsed) {
    if (!touched && elapsed == 4h + 56min) {
      act.touch();
      touched = true;
    }
  });
  ASSERT_EQ(tl.notices.size(), 2u);
  EXPECT_EQ(tl.notices[0].at, 4h + 55min);
  EXPECT_EQ(tl.notices[1].at, 4h + 56min + 4h + 55min);  // warned again after a new stretch
  EXPECT_EQ(tl.notices[1].text, warning(5));
  EXPECT_EQ(*tl.endedAt, 4h + 56min + 5h);
}

TEST(CheckIdle, ShortLimitUsesAQuarterAsMargin) {
  FakeWall wall;
  TechActivity act(wall.clock());
  auto log = base::discardLogger();
  auto tl = runUntilEnd(8min, wall, act, *log);  // checks every 24 s
  ASSERT_EQ(tl.notices.size(), 1u);
  EXPECT_EQ(tl.notices[0].at, 6min);  // 15 checks of 24 s: the margin is 2 min
  EXPECT_EQ(tl.notices[0].text, warning(2));
  EXPECT_EQ(*tl.endedAt, 8min);
}

TEST(CheckIdle, RemainingTimeIsRoundedUpToWholeMinutes) {
  FakeWall wall;
  TechActivity act(wall.clock());
  auto log = base::discardLogger();
  std::vector<std::string> got;
  auto notice = [&](const std::string& s) { got.push_back(s); };
  act.setLastAct(act.nowNanos() - std::chrono::nanoseconds(4h + 59min + 30s).count());
  EXPECT_FALSE(checkIdle(&act, 0ns, "t", *log, notice));
  act.idleWarned = false;
  act.setLastAct(act.nowNanos() - std::chrono::nanoseconds(4h + 56min + 1s).count());
  EXPECT_FALSE(checkIdle(&act, 0ns, "t", *log, notice));
  EXPECT_EQ(got, (std::vector<std::string>{warning(1), warning(4)}));
  EXPECT_FALSE(checkIdle(nullptr, 0ns, "t", *log, notice));  // no peer: nothing to look at
  EXPECT_EQ(got.size(), 2u);
}

TEST(IdleTicker, AFullQueueDropsTheTickWithoutStoppingTheTicker) {
  base::BoundedQueue<int> events(1);
  std::stop_source stop;
  int sleeps = 0;
  std::vector<std::chrono::nanoseconds> periods;
  testing::SleepTime time([&](std::chrono::nanoseconds d, std::stop_token) {
    periods.push_back(d);
    if (++sleeps == 5) stop.request_stop();
    return true;
  });
  runIdleTicker(8min, stop.get_token(), time, [&] { (void)events.tryPost(1); });
  EXPECT_EQ(sleeps, 5);
  EXPECT_THAT(periods, ::testing::Each(24s));
  EXPECT_EQ(events.size(), 1u);
}

TEST(IdleTicker, StopsWhenTheSessionIsCancelled) {
  std::stop_source stop;
  std::atomic<int> ticks = 0;
  std::jthread t([&] { runIdleTicker(10s, stop.get_token(), *base::steadyTime(), [&] { ++ticks; }); });
  std::this_thread::sleep_for(50ms);
  const auto before = std::chrono::steady_clock::now();
  stop.request_stop();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 900ms);  // not the 1 s period
  EXPECT_EQ(ticks, 0);
}

}  // namespace
}  // namespace tolvo::app
