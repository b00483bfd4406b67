// Time texts: the log's local time with milliseconds, and RFC 3339 with up to nanoseconds
// (trailing zeros dropped) for stored records, where the zero time means "no time".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvo::base {

using SysTime = std::chrono::system_clock::time_point;

// Offset of local time from UTC at `t`, in seconds (positive east of Greenwich).
int localOffsetSeconds(SysTime t);

// "2006-01-02T15:04:05.000+01:00" in local time; "Z" when the offset is zero.
std::string formatLogTime(SysTime t);
std::string formatLogTime(SysTime t, int offsetSeconds);

// RFC 3339 with fractional seconds up to nanoseconds, trailing zeros dropped, at the given
// offset from UTC (local offset by default). No time gives "0001-01-01T00:00:00Z".
std::string formatRFC3339Nano(std::optional<SysTime> t);
std::string formatRFC3339Nano(SysTime t, int offsetSeconds);

// Reads what formatRFC3339Nano writes (and any RFC 3339 time); the zero time reads as nullopt.
Result<std::optional<SysTime>> parseRFC3339(std::string_view text);

// Nanoseconds since 1970-01-01 UTC.
inline long long unixNanos(SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace tolvo::base
