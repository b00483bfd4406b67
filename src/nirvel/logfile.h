// Log files of every process role: opened without following links, reset when too large, and
// written one whole record per system call so that processes sharing a file get whole lines.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "base/unique_handle.h"

namespace tolvo::nirvel {

// Checked only when a log is opened (once per process start); a larger file starts over.
inline constexpr std::uint64_t kLogLimit = 5242880;

// The system's handle of an open log: a descriptor on Linux, a HANDLE on Windows (where
// INVALID_HANDLE_VALUE is the same -1). Each system's file closes it.
struct LogHandleTraits {
  using Value = std::intptr_t;
  static constexpr std::intptr_t none() { return -1; }
  static bool valid(std::intptr_t h) { return h != -1; }
  static void close(std::intptr_t h);
};

// An open log file in append mode. Not thread-safe by itself; the logger serialises writes.
class LogFile {
 public:
  // Appends `data` with one write call (more only if the system writes it in part).
  base::Status write(std::string_view data);
  void close() { handle_.reset(); }
  // Gives the open descriptor (HANDLE on Windows) to the caller, who closes it.
  [[nodiscard]] std::intptr_t release() { return handle_.release(); }
  bool isOpen() const { return handle_.valid(); }

 private:
  friend base::Result<LogFile> openLogFile(const std::string& path, std::uint64_t limit);
  explicit LogFile(std::intptr_t handle) : handle_(handle) {}
  base::UniqueHandle<LogHandleTraits> handle_;
};

// Opens `path` for appending without following a link. A link, a file with other hard links or
// a file above `limit` is deleted and opened anew; when the second round fails the checks too
// the error is "no se pudo abrir el registro <path>".
base::Result<LogFile> openLogFile(const std::string& path, std::uint64_t limit);

// Closes a log; runs at most once, and on destruction if nobody ran it.
class LogCloser {
 public:
  LogCloser() = default;
  explicit LogCloser(std::function<void()> close) : close_(std::move(close)) {}
  LogCloser(LogCloser&& other) noexcept : close_(std::exchange(other.close_, nullptr)) {}
  LogCloser& operator=(LogCloser&& other) noexcept {
    if (this != &other) {
      (*this)();
      close_ = std::exchange(other.close_, nullptr);
    }
    return *this;
  }
  LogCloser(const LogCloser&) = delete;
  LogCloser& operator=(const LogCloser&) = delete;
  ~LogCloser() { (*this)(); }

  void operator()() {
    if (auto close = std::exchange(close_, nullptr)) close();
  }

 private:
  std::function<void()> close_;
};

struct OpenedLog {
  base::LoggerPtr logger;
  LogCloser close;
};

// A logger writing the record format to `dir`/`name` and its closer. Never fails: when `dir` is
// not (or cannot be made) a trustworthy folder of the data tree, or the file cannot be opened,
// the logger discards everything and the closer does nothing. After the closer ran, records
// are dropped.
OpenedLog OpenLogIn(std::string_view dir, std::string_view name);

// OpenLogIn with the service data folder.
OpenedLog OpenLog(std::string_view name);

}  // namespace tolvo::nirvel
