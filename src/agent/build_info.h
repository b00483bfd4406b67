// Settings fixed when the program is built (CMake cache variables of the same names).
#pragma once

#include <string_view>

#ifndef TOLVO_VERSION
#error "TOLVO_VERSION comes from the build (link tolvo::agent)"
#endif

namespace tolvo::agent {

// Sent to the console and compared with update orders; never parsed.
inline constexpr std::string_view kVersion = TOLVO_VERSION;
// Console host offered by the interactive and silent installs.
inline constexpr std::string_view kDefaultHost = TOLVO_DEFAULT_HOST;
// Comma-separated port list, read with ParsePorts.
inline constexpr std::string_view kDefaultPorts = TOLVO_DEFAULT_PORTS;

}  // namespace tolvo::agent
