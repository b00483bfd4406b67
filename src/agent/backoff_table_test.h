// The reconnection delays before jitter of sessions 1 to 14 in a row, none of them long: five of
// 1 s, then growing by 1.6 each time up to the 30 s cap.
#pragma once

#include <chrono>
#include <vector>

#include "agent/backoff.h"

namespace tolvo::agent::testing {

inline std::vector<Nanos> shortSessionDelays() {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  return {seconds(1),
          seconds(1),
          seconds(1),
          seconds(1),
          seconds(1),
          milliseconds(1600),
          milliseconds(2560),
          Nanos(4'096'000'000),
          Nanos(6'553'600'000),
          Nanos(10'485'760'000),
          Nanos(16'777'216'000),
          Nanos(26'843'545'600),
          seconds(30),
          seconds(30)};
}

}  // namespace tolvo::agent::testing
