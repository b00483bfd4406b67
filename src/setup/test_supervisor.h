// A service manager for machines without one (tests, containers): it runs the installed program
// with "--servicio" as its child, restarts it when it ends with a failure, as the systemd unit
// does, and answers for its state. Registration lives as long as the supervisor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "setup/service_control.h"

namespace tolvo::setup {

struct SupervisorOptions {
  std::string exePath;
  std::vector<std::string> args{"--servicio"};
  std::chrono::milliseconds restartDelay{200};
  // Where the program's standard output and error go; empty: /dev/null.
  std::string outputPath;
};

class TestSupervisor final : public ServiceControl {
 public:
  explicit TestSupervisor(SupervisorOptions options);
  ~TestSupervisor() override;
  TestSupervisor(const TestSupervisor&) = delete;
  TestSupervisor& operator=(const TestSupervisor&) = delete;

  base::Result<bool> exists() override;
  base::Status create() override;
  base::Status remove() override;
  base::Status start() override;
  base::Status sendStop() override;
  base::Result<int> state() override;

  // How often the program was started, restarts included.
  int starts() const;
  // The running child, if any.
  std::optional<pid_t> pid() const;
  // Waits until the state is `state` or `limit` passes.
  bool waitFor(int state, std::chrono::milliseconds limit) const;

 private:
  base::Result<pid_t> spawn();  // with mu_ held
  void watch(std::stop_token stop, pid_t child);

  const SupervisorOptions options_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool registered_ = false;      // guarded by mu_
  bool stopping_ = false;        // guarded by mu_
  int state_ = kServiceStopped;  // guarded by mu_
  pid_t child_ = -1;             // guarded by mu_
  int starts_ = 0;               // guarded by mu_
  std::jthread watcher_;
};

}  // namespace tolvo::setup
