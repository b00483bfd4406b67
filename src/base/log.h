// The structured logger: one text line per record,
//   time=<local RFC 3339 ms> level=INFO msg="..." key=value ...
// Every process role opens its own file (nirvel/datadir.h); this is only the record writer.
#pragma once

#include <chrono>
#include <concepts>
#include <fmt/format.h>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvo::base {

enum class Level { Info, Warn, Error };

// One key=value attribute; the value is kept as text.
struct Attr {
  std::string key;
  std::string value;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.text()) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <typename N>
    requires(std::integral<N> && !std::same_as<N, bool> && !std::same_as<N, char>)
  Attr(std::string_view k, N v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, double v) : key(k), value(fmt::format("{}", v)) {}
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void log(Level level, std::string_view msg, std::span<const Attr> attrs) = 0;

  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::Info, msg, std::span(attrs.begin(), attrs.size()));
  }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::Warn, msg, std::span(attrs.begin(), attrs.size()));
  }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::Error, msg, std::span(attrs.begin(), attrs.size()));
  }
  // A formatted INFO record without attributes (the helper table's and pipe servers' messages).
  template <typename... A>
  void logf(fmt::format_string<A...> fmt, A&&... args) {
    info(fmt::format(fmt, std::forward<A>(args)...));
  }
};

using LoggerPtr = std::shared_ptr<Logger>;

using LineSink = std::function<void(std::string_view line)>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// A logger that writes each record as one call of `sink` (the line ends with '\n'), so that
// append-mode files shared by several processes get whole records. Thread-safe.
LoggerPtr textLogger(LineSink sink, WallClock clock = {});

// A logger that drops everything.
LoggerPtr discardLogger();

// The record line (with its '\n') exactly as textLogger writes it, with the time at the given
// offset from UTC (the local offset in textLogger).
std::string formatRecord(std::chrono::system_clock::time_point t, int offsetSeconds,
                         Level level, std::string_view msg, std::span<const Attr> attrs);

// The value as it appears after "key=": bare, or quoted with backslash escapes when it is
// empty or holds spaces, '=', quotes or control characters.
std::string logValue(std::string_view value);

}  // namespace tolvo::base
