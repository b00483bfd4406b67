#include "base/log.h"

#include <cstdio>
#include <mutex>

#include "base/timefmt.h"

namespace tolvo::base {
namespace {

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c == ' ' || c == '=' || c == '"' || c == '\\' || c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

const char* levelName(Level l) {
  switch (l) {
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

class TextLogger final : public Logger {
 public:
  TextLogger(LineSink sink, WallClock clock) : sink_(std::move(sink)), clock_(std::move(clock)) {}

  void log(Level level, std::string_view msg, std::span<const Attr> attrs) override {
    auto now = clock_ ? clock_() : std::chrono::system_clock::now();
    std::string line = formatRecord(now, localOffsetSeconds(now), level, msg, attrs);
    std::lock_guard lock(mu_);
    sink_(line);
  }

 private:
  std::mutex mu_;  // serialises sink_ calls
  LineSink sink_;
  WallClock clock_;
};

class DiscardLogger final : public Logger {
 public:
  void log(Level, std::string_view, std::span<const Attr>) override {}
};

}  // namespace

std::string logValue(std::string_view s) {
  if (!needsQuoting(s)) return std::string(s);
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string formatRecord(std::chrono::system_clock::time_point t, int offsetSeconds,
                         Level level, std::string_view msg, std::span<const Attr> attrs) {
  std::string line = "time=" + formatLogTime(t, offsetSeconds) + " level=" + levelName(level) +
                     " msg=" + logValue(msg);
  for (const Attr& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    line += logValue(a.value);
  }
  line += '\n';
  return line;
}

LoggerPtr textLogger(LineSink sink, WallClock clock) {
  return std::make_shared<TextLogger>(std::move(sink), std::move(clock));
}

LoggerPtr discardLogger() { return std::make_shared<DiscardLogger>(); }

}  // namespace tolvo::base
