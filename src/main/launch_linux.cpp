#include <unistd.h>

#include <cstdlib>

#include "main/dispatch.h"
#include "main/launch.h"

namespace tolvo::main {

std::vector<std::string> commandLine(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + (argc > 0 ? argc : 0));
}

bool startedByServiceManager(std::span<const std::string> args) {
  // The unit starts the program with --servicio. Without it, systemd's INVOCATION_ID counts
  // only for a direct child of the system manager: the variable is inherited by everything a
  // service starts (a terminal of a user session, a CI job), which must not turn into the
  // service.
  if (flagValue(args, "--servicio")) return true;
  const char* invocation = std::getenv("INVOCATION_ID");
  return invocation != nullptr && *invocation != '\0' && ::getppid() == 1;
}

bool processElevated() {
  return ::geteuid() == 0;
}

}  // namespace tolvo::main
