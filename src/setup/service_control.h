// The service registration of the program, as small as the install steps need it: the Windows
// service manager, systemd on Linux, and on a machine without either (tests) a supervisor that
// runs the real program as its child.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "setup/places.h"

namespace tolvo::setup {

// Service states with the Windows service manager's numbers; Linux reports the same ones.
inline constexpr int kServiceStopped = 1;
inline constexpr int kServiceStartPending = 2;
inline constexpr int kServiceStopPending = 3;
inline constexpr int kServiceRunning = 4;

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Whether the service is registered; an error when the manager cannot be asked.
  virtual base::Result<bool> exists() = 0;
  // Registers the service (program with "--servicio", automatic start, restart on failure).
  virtual base::Status create() = 0;
  // Unregisters it; a running service goes on until it stops and does not come back.
  virtual base::Status remove() = 0;
  virtual base::Status start() = 0;
  // Asks the service to stop without waiting for it.
  virtual base::Status sendStop() = 0;
  virtual base::Result<int> state() = 0;
};

// The system's service manager for the service of `places`.
std::shared_ptr<ServiceControl> systemServiceControl(const Places& places);

}  // namespace tolvo::setup
