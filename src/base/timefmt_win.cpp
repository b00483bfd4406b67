#include <windows.h>

#include <ctime>

#include "base/timefmt.h"

namespace tolvo::base {

int localOffsetSeconds(SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  if (localtime_s(&local, &secs) != 0) return 0;
  // _mkgmtime reads the local civil time as if it were UTC; the difference is the offset.
  std::time_t asUtc = _mkgmtime(&local);
  return static_cast<int>(asUtc - secs);
}

}  // namespace tolvo::base
