// The connection log: one JSON event per line for the start and end of every support session,
// merged into connections for the local user's report.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"

namespace tolvo::nirvel {

struct ConnectionRecord {
  std::string Tech;
  std::string WinUser;  // DOMAIN\user; empty at the logon screen
  bool Console = false;
  base::SysTime Start{};
  std::optional<base::SysTime> End;  // none while the connection is open
};

// Offset of local time from UTC at a given instant; injectable so reports are testable.
using ZoneOffset = std::function<int(base::SysTime)>;

class ConnectionLog {
 public:
  explicit ConnectionLog(std::filesystem::path path) : path_(std::move(path)) {}

  // Appends one event; best effort: an event that cannot be written is dropped.
  void logConnEvent(const std::string& session, const std::string& tech,
                    const std::string& winUser, bool console, std::optional<base::SysTime> start,
                    std::optional<base::SysTime> end);

  // Merged connections, newest first, at most n.
  std::vector<ConnectionRecord> RecentConnections(size_t n);

  const std::filesystem::path& path() const { return path_; }

  static constexpr uintmax_t kTrimAbove = 409600;
  static constexpr size_t kKeepLines = 1000;
  static constexpr size_t kLongestLine = 65536;

 private:
  void trimLocked();

  std::filesystem::path path_;
  std::mutex mu_;  // serialises appends, trimming and reading
};

// "conexiones.log" in the service data folder.
std::filesystem::path connLogPath();

// The report text (CR LF line ends); times in local time as given by `offset`.
std::string ConnectionReport(const std::string& computerLabel,
                             const std::vector<ConnectionRecord>& records, base::SysTime now,
                             const ZoneOffset& offset = base::localOffsetSeconds);

// Helpers of the report, exposed for tests.
std::string padColumn(const std::string& text, size_t width);
std::string connectionDuration(std::chrono::nanoseconds d);

}  // namespace tolvo::nirvel
