// Test fakes of the helper table's collaborators: processes that exit when told, and a
// console that moves when told.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nirvel/helpers.h"

namespace tolvo::nirvel::testing {

class FakeProcess final : public HelperProcess {
 public:
  FakeProcess(long pid, LaunchSpec launch) : pid_(pid), launch_(std::move(launch)) {}

  long pid() const override { return pid_; }
  // A deaf process stops reading: its pipe is full, so a write waits until it exits or the
  // writer is stopped.
  base::Status write(std::string_view data, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    if (deaf_ && !cv_.wait(lock, stop, [&] { return exited_ || inputClosed_; })) {
      return base::fail("el ayudante no lee sus órdenes");
    }
    if (exited_ || inputClosed_) return base::fail("tubería cerrada");
    written_.emplace_back(data);
    if (exitOn_ && data.find(*exitOn_) != std::string_view::npos) {
      exited_ = true;
      code_ = 0;
    }
    cv_.notify_all();
    return base::ok();
  }
  void kill() override {
    std::lock_guard lock(mu_);
    killed_ = true;
    if (!exited_) {
      exited_ = true;
      code_ = 137;
    }
    cv_.notify_all();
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

  void setDeaf(bool d) {
    std::lock_guard lock(mu_);
    deaf_ = d;
  }
  // Exits by itself once it reads a line containing `text`, as a helper does on "desconectar".
  void exitOn(std::string text) {
    std::lock_guard lock(mu_);
    exitOn_ = std::move(text);
  }
  bool killed() {
    std::lock_guard lock(mu_);
    return killed_;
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
  bool deaf_ = false;
  bool killed_ = false;
  std::optional<std::string> exitOn_;
  int code_ = 0;
};

// The launcher keeps every process it made, so that a test still looks at one after the table
// has let it go; the table holds a handle to it.
class FakeLauncher final : public Launcher {
 public:
  base::Result<std::unique_ptr<HelperProcess>> start(const LaunchSpec& launch) override {
    std::lock_guard lock(mu_);
    if (failing_) return base::fail("CreateProcessAsUser: fallo de prueba");
    auto p = std::make_shared<FakeProcess>(1000 + long(started_.size()), launch);
    if (onStart_) onStart_(*p);
    started_.push_back(p);
    cv_.notify_all();
    return std::unique_ptr<HelperProcess>(std::make_unique<Handle>(std::move(p)));
  }

  // The n-th started process (0-based), waiting for it up to `limit`.
  FakeProcess* waitStarted(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return started_.size() > n; })) return nullptr;
    return started_[n].get();
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return started_.size();
  }
  void setFailing(bool f) {
    std::lock_guard lock(mu_);
    failing_ = f;
  }
  // Runs on every process as it starts (before the table sees it).
  void onStart(std::function<void(FakeProcess&)> f) {
    std::lock_guard lock(mu_);
    onStart_ = std::move(f);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  class Handle final : public HelperProcess {
   public:
    explicit Handle(std::shared_ptr<FakeProcess> p) : p_(std::move(p)) {}
    long pid() const override { return p_->pid(); }
    base::Status write(std::string_view data, std::stop_token stop) override {
      return p_->write(data, stop);
    }
    std::optional<int> wait(std::stop_token stop) override { return p_->wait(stop); }
    void closeInput() override { p_->closeInput(); }
    void kill() override { p_->kill(); }

   private:
    std::shared_ptr<FakeProcess> p_;
  };

  std::vector<std::shared_ptr<FakeProcess>> started_;
  bool failing_ = false;
  std::function<void(FakeProcess&)> onStart_;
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
