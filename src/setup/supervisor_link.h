// The test supervisor reached from other processes: a Unix socket on which it answers one
// command per line, and the service control that talks to it. A program finds the supervisor
// through kSupervisorVariable (and its installation root through kInstallRootVariable), so
// that an updater or an installer started by a test manages the supervised service instead of
// the machine's.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "setup/service_control.h"

namespace tolvo::setup {

inline constexpr std::string_view kSupervisorVariable = "TOLVO_SUPERVISOR";
inline constexpr std::string_view kInstallRootVariable = "TOLVO_INSTALL_ROOT";

// The answer line of one command ("exists", "create", "remove", "start", "stop", "state"):
// "ok <number>" or "error <text>".
std::string answerCommand(ServiceControl& service, std::string_view command);

// Serves `service` on the socket at `path` (mode 0600, replaced when present) until destroyed.
class SupervisorServer {
 public:
  static base::Result<std::unique_ptr<SupervisorServer>> Listen(std::string path,
                                                                ServiceControl& service);
  ~SupervisorServer();

 private:
  SupervisorServer(int fd, std::string path, ServiceControl& service);
  int fd_;
  std::string path_;
  ServiceControl& service_;
  std::jthread loop_;
};

// A service control that sends each call to the supervisor at `path`.
std::shared_ptr<ServiceControl> supervisorClient(std::string path);

}  // namespace tolvo::setup
