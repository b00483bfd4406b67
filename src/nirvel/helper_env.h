// What a Linux helper gets from the service besides its arguments. The helper runs as the
// session's user, so it can read neither the device configuration (which holds the device's
// secret) nor the service's log folder: the service hands it the console's address in its
// environment and its log as standard error. The session token travels there too, not on the
// command line (readable by every local user in /proc/<pid>/cmdline): a process's environment
// is readable only by its own user.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config.h"
#include "base/error.h"

namespace tolvo::nirvel {

inline constexpr std::string_view kTokenVariable = "TOLVO_TOKEN";
// {"server":…,"ports":[…],"insecure":…}: the console the helper dials.
inline constexpr std::string_view kConsoleVariable = "TOLVO_CONSOLA";
// "2": the helper's log records go to its standard error, which the service opened on the log.
inline constexpr std::string_view kLogVariable = "TOLVO_REGISTRO";
// The process id of the X server the service vetted for the helper's display.
inline constexpr std::string_view kXServerVariable = "TOLVO_SERVIDOR_X";

struct HelperLaunch {
  std::vector<std::string> args;     // the arguments without --token=
  std::optional<std::string> token;  // its value, when there was one
};
HelperLaunch linuxHelperLaunch(const std::vector<std::string>& args);

// The console's address only (server, ports, insecure), never the device's identity.
std::string encodeConsoleFacts(const agent::Config& cfg);
base::Result<agent::Config> decodeConsoleFacts(std::string_view text);

}  // namespace tolvo::nirvel
