#include <ctime>

#include "base/timefmt.h"

namespace tolvo::base {

int localOffsetSeconds(SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  return static_cast<int>(local.tm_gmtoff);
}

}  // namespace tolvo::base
