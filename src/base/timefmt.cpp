#include "base/timefmt.h"

#include <charconv>
#include <cstdio>

namespace tolvo::base {
namespace {

using namespace std::chrono;

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string offsetText(int offset) {
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  int a = offset < 0 ? -offset : offset;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, a / 3600, (a / 60) % 60);
  return buf;
}

// Civil date and time of `t` shifted by `offset` seconds; nanoseconds within the second.
struct Civil {
  year_month_day ymd;
  hh_mm_ss<nanoseconds> hms;
};

Civil civil(SysTime t, int offset) {
  auto shifted = time_point_cast<nanoseconds>(t) + seconds(offset);
  auto day = floor<days>(shifted);
  return Civil{year_month_day(day), hh_mm_ss<nanoseconds>(shifted - day)};
}

std::string dateTime(const Civil& c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(c.ymd.year()),
                unsigned(c.ymd.month()), unsigned(c.ymd.day()), int(c.hms.hours().count()),
                int(c.hms.minutes().count()), int(c.hms.seconds().count()));
  return buf;
}

}  // namespace

std::string formatLogTime(SysTime t) { return formatLogTime(t, localOffsetSeconds(t)); }

std::string formatLogTime(SysTime t, int offset) {
  Civil c = civil(t, offset);
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03d", int(c.hms.subseconds().count() / 1000000));
  return dateTime(c) + ms + offsetText(offset);
}

std::string formatRFC3339Nano(SysTime t, int offsetSeconds) {
  Civil c = civil(t, offsetSeconds);
  std::string out = dateTime(c);
  long long ns = c.hms.subseconds().count();
  if (ns != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", ns);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + offsetText(offsetSeconds);
}

std::string formatRFC3339Nano(std::optional<SysTime> t) {
  if (!t) return std::string(kZeroTime);
  return formatRFC3339Nano(*t, localOffsetSeconds(*t));
}

Result<std::optional<SysTime>> parseRFC3339(std::string_view s) {
  auto bad = [&] { return fail("hora no válida: " + std::string(s)); };
  if (s == kZeroTime) return std::optional<SysTime>{};
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    auto r = std::from_chars(s.data() + pos, s.data() + pos + len, out);
    return r.ec == std::errc() && r.ptr == s.data() + pos + len;
  };
  int Y, M, D, h, m, sec;
  if (s.size() < 20 || !num(0, 4, Y) || s[4] != '-' || !num(5, 2, M) || s[7] != '-' ||
      !num(8, 2, D) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, h) ||
      s[13] != ':' || !num(14, 2, m) || s[16] != ':' || !num(17, 2, sec))
    return bad();
  size_t pos = 19;
  long long ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) ns = ns * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    for (int i = digits; i < 9; ++i) ns *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om))
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  year_month_day ymd{year(Y), month(unsigned(M)), day(unsigned(D))};
  if (!ymd.ok() || h > 23 || m > 59 || sec > 60) return bad();
  // The clock counts nanoseconds in 64 bits (about 1678 to 2261): a time outside would overflow.
  const long long secs = (long long)sys_days(ymd).time_since_epoch().count() * 86400 + h * 3600 +
                         m * 60 + sec - offset;
  constexpr long long kLimit = duration_cast<seconds>(SysTime::duration::max()).count() - 1;
  if (secs < -kLimit || secs > kLimit) return bad();
  auto tp = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) + nanoseconds(ns) -
            seconds(offset);
  return std::optional<SysTime>(time_point_cast<SysTime::duration>(tp));
}

}  // namespace tolvo::base
