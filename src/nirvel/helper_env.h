// How the session token reaches a helper on Linux: not on the command line (readable by every
// local user in /proc/<pid>/cmdline) but in the helper's environment, readable only by its user.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::nirvel {

inline constexpr std::string_view kTokenVariable = "TOLVO_TOKEN";

struct HelperLaunch {
  std::vector<std::string> args;     // the arguments without --token=
  std::optional<std::string> token;  // its value, when there was one
};
HelperLaunch linuxHelperLaunch(const std::vector<std::string>& args);

}  // namespace tolvo::nirvel
