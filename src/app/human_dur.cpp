#include "app/human_dur.h"

#include <fmt/format.h>

namespace tolvo::app {

std::string humanDur(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < minutes(1)) return fmt::format("{} s", duration_cast<seconds>(d).count());
  if (d < hours(1) || d % hours(1) != nanoseconds::zero()) {
    return fmt::format("{} min", duration_cast<minutes>(d).count());
  }
  const auto n = duration_cast<hours>(d).count();
  return n == 1 ? std::string("1 hora") : fmt::format("{} horas", n);
}

}  // namespace tolvo::app
