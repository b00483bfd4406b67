// Test fakes of the helper table's collaborators: processes that exit when told, and a
// console that moves when told.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nirvel/helpers.h"

namespace tolvo::nirvel::testing {

class FakeProcess final : public HelperProcess {
 public:
  FakeProcess(long pid, LaunchSpec launch) : pid_(pid), launch_(std::move(launch)) {}

  long pid() const override { return pid_; }
  base::Status write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (exited_ || inputClosed_) return base::fail("tubería cerrada");
    written_.emplace_back(data);
    cv_.notify_all();
    return base::ok();
  }
  std::optional<int> wait(std::stop_token stop) override {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return exited_; })) return std::nullopt;
    return code_;
  }
  void closeInput() override {
    std::lock_guard lock(mu_);
    inputClosed_ = true;
  }

  void exit(int code) {
    std::lock_guard lock(mu_);
    exited_ = true;
    code_ = code;
    cv_.notify_all();
  }
  std::vector<std::string> written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  // Waits until a line containing `text` was written; false after `limit`.
  bool waitWritten(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& w : written_) {
        if (w.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  const LaunchSpec& launch() const { return launch_; }

 private:
  long pid_;
  LaunchSpec launch_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> written_;
  bool exited_ = false;
  bool inputClosed_ = false;
  int code_ = 0;
};

class FakeLauncher final : public Launcher {
 public:
  base::Result<std::unique_ptr<HelperProcess>> start(const LaunchSpec& launch) override {
    std::lock_guard lock(mu_);
    if (failing_) return base::fail("CreateProcessAsUser: fallo de prueba");
    auto p = std::make_unique<FakeProcess>(1000 + long(started_.size()), launch);
    started_.push_back(p.get());
    cv_.notify_all();
    return std::unique_ptr<HelperProcess>(std::move(p));
  }

  // The n-th started process (0-based), waiting for it up to `limit`.
  FakeProcess* waitStarted(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return started_.size() > n; })) return nullptr;
    return started_[n];
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return started_.size();
  }
  void setFailing(bool f) {
    std::lock_guard lock(mu_);
    failing_ = f;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FakeProcess*> started_;  // owned by the table
  bool failing_ = false;
};

// A machine whose console and user sessions the test sets.
struct FakeSessions {
  std::mutex mu;
  std::optional<uint32_t> console = 1;
  std::vector<agent::UserSession> sessions;

  void setConsole(std::optional<uint32_t> c) {
    std::lock_guard lock(mu);
    console = c;
  }
  SessionView view() {
    return SessionView{[this] {
                         std::lock_guard lock(mu);
                         return console;
                       },
                       [this] {
                         std::lock_guard lock(mu);
                         return sessions;
                       },
                       [this](uint32_t id) -> std::string {
                         std::lock_guard lock(mu);
                         for (const auto& s : sessions) {
                           if (s.ID == id) return s.User;
                         }
                         return {};
                       }};
  }
};

// Collects formatted messages.
struct Messages {
  std::mutex mu;
  std::vector<std::string> lines;
  Logf fn() {
    return [this](const std::string& s) {
      std::lock_guard lock(mu);
      lines.push_back(s);
    };
  }
  bool has(const std::string& text) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  bool waitFor(const std::string& text, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (has(text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return has(text);
  }
};

inline agent::UserSession userSession(uint32_t id, std::string user, bool console = false) {
  agent::UserSession s;
  s.ID = id;
  s.User = std::move(user);
  s.State = "active";
  s.Console = console;
  return s;
}

}  // namespace tolvo::nirvel::testing
