#include "setup/test_supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace tolvo::setup {

TestSupervisor::TestSupervisor(SupervisorOptions options) : options_(std::move(options)) {}

TestSupervisor::~TestSupervisor() {
  pid_t child = -1;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    child = child_;
  }
  if (child > 0) ::kill(child, SIGTERM);
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return child_ < 0; }) &&
      child_ > 0) {
    ::kill(child_, SIGKILL);
  }
  lock.unlock();
  watcher_.request_stop();
  changed_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

base::Result<bool> TestSupervisor::exists() {
  std::lock_guard lock(mu_);
  return registered_;
}

base::Status TestSupervisor::create() {
  std::lock_guard lock(mu_);
  if (registered_) return base::fail("el servicio ya existe");
  registered_ = true;
  return base::ok();
}

base::Status TestSupervisor::remove() {
  std::lock_guard lock(mu_);
  if (!registered_) return base::fail("el servicio no existe");
  registered_ = false;
  return base::ok();
}

base::Result<pid_t> TestSupervisor::spawn() {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string out = options_.outputPath.empty() ? "/dev/null" : options_.outputPath;
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> argv{const_cast<char*>(options_.exePath.c_str())};
  for (const auto& a : options_.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The program starts with every signal open and at its default, whatever the caller blocked
  // (a supervisor waiting for its own stop signal blocks them).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, options_.exePath.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return base::fail(base::Error::fromErrno(rc, options_.exePath));
  ++starts_;
  return pid;
}

base::Status TestSupervisor::start() {
  std::unique_lock lock(mu_);
  if (!registered_) return base::fail("el servicio no existe");
  if (state_ != kServiceStopped) return base::fail("el servicio ya está en marcha");
  auto pid = spawn();
  if (!pid) return base::fail(pid.error());
  child_ = *pid;
  stopping_ = false;
  state_ = kServiceRunning;
  lock.unlock();
  // The previous watcher ended with its child.
  if (watcher_.joinable()) watcher_.join();
  watcher_ = std::jthread([this, p = *pid](std::stop_token st) { watch(st, p); });
  return base::ok();
}

void TestSupervisor::watch(std::stop_token stop, pid_t child) {
  while (true) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::unique_lock lock(mu_);
    const bool failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    child_ = -1;
    if (stopping_ || !failed || !registered_) {
      state_ = kServiceStopped;
      changed_.notify_all();
      return;
    }
    // Ended by a failure: back after the pause, unless someone stops it meanwhile.
    state_ = kServiceStartPending;
    changed_.notify_all();
    changed_.wait_for(lock, options_.restartDelay,
                      [&] { return stop.stop_requested() || stopping_; });
    if (stop.stop_requested() || stopping_ || !registered_) {
      state_ = kServiceStopped;
      changed_.notify_all();
      return;
    }
    auto pid = spawn();
    if (!pid) {
      state_ = kServiceStopped;
      changed_.notify_all();
      return;
    }
    child = child_ = *pid;
    state_ = kServiceRunning;
    changed_.notify_all();
  }
}

base::Status TestSupervisor::sendStop() {
  std::lock_guard lock(mu_);
  if (state_ == kServiceStartPending) {
    stopping_ = true;
    changed_.notify_all();
    return base::ok();
  }
  if (child_ < 0) return base::fail("el servicio no está en marcha");
  stopping_ = true;
  state_ = kServiceStopPending;
  if (::kill(child_, SIGTERM) != 0) return base::fail(base::Error::fromErrno(errno));
  return base::ok();
}

base::Result<int> TestSupervisor::state() {
  std::lock_guard lock(mu_);
  return state_;
}

int TestSupervisor::starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}

std::optional<pid_t> TestSupervisor::pid() const {
  std::lock_guard lock(mu_);
  if (child_ < 0) return std::nullopt;
  return child_;
}

bool TestSupervisor::waitFor(int state, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return state_ == state; });
}

}  // namespace tolvo::setup
