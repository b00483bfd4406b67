#include "app/idle_guard.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "app/human_dur.h"
#include "base/sync.h"

namespace tolvo::app {

using namespace std::chrono_literals;

std::chrono::nanoseconds idleLimit(std::chrono::nanoseconds configured) {
  return configured <= std::chrono::nanoseconds::zero() ? kDefaultIdleLimit : configured;
}

std::chrono::nanoseconds idleTickPeriod(std::chrono::nanoseconds limit) {
  return std::clamp<std::chrono::nanoseconds>(idleLimit(limit) / 20, 1s, 60s);
}

std::chrono::nanoseconds idleMargin(std::chrono::nanoseconds limit) {
  limit = idleLimit(limit);
  return limit > 10min ? std::chrono::nanoseconds(5min) : limit / 4;
}

std::string idleWarning(std::int64_t minutes) {
  return fmt::format(
      "Llevas mucho tiempo sin usar el equipo remoto: la sesión se cerrará en {} minuto{} por "
      "inactividad. Mueve el ratón sobre la pantalla para seguir.",
      minutes, minutes == 1 ? "" : "s");
}

std::string idleEndMessage(std::chrono::nanoseconds limit) {
  return "Sesión cerrada por inactividad del técnico (" + humanDur(idleLimit(limit)) +
         " sin usar el equipo).";
}

TechActivity::TechActivity(base::WallClock clock) : clock_(std::move(clock)) {
  touch();
}

std::int64_t TechActivity::nowNanos() const {
  const auto t = clock_ ? clock_() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void TechActivity::touch() {
  lastAct_.store(nowNanos());
}

bool checkIdle(TechActivity* act, std::chrono::nanoseconds limit, const std::string& tech,
               base::Logger& log, const std::function<void(const std::string&)>& notice) {
  if (act == nullptr) return false;
  limit = idleLimit(limit);
  const auto idle = std::chrono::nanoseconds(act->nowNanos() - act->lastAct());
  if (idle >= limit) {
    log.info("sesión cerrada por inactividad del técnico",
             {{"tecnico", tech},
              {"sinActividad", static_cast<std::int64_t>(
                                   std::llround(std::chrono::duration<double>(idle).count()))}});
    return true;
  }
  if (idle < limit - idleMargin(limit)) {
    act->idleWarned = false;
    return false;
  }
  if (act->idleWarned) return false;
  act->idleWarned = true;
  const auto left = limit - idle;  // above zero here
  const auto minutes = (left + 1min - 1ns) / 1min;
  if (notice) notice(idleWarning(minutes));
  return false;
}

void runIdleTicker(std::chrono::nanoseconds limit, std::stop_token st, base::TimeSource& time,
                   const std::function<void()>& tick) {
  const auto period = idleTickPeriod(limit);
  while (!st.stop_requested()) {
    const bool slept = time.sleep(period, st);
    if (!slept || st.stop_requested()) return;
    tick();
  }
}

}  // namespace tolvo::app
