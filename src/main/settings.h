// Settings fixed when the executable is built (the CMake cache variables of the same names).
#pragma once

#include <string_view>

namespace tolvo::main {

inline constexpr std::string_view kVersion = TOLVO_VERSION;
inline constexpr std::string_view kDefaultHost = TOLVO_DEFAULT_HOST;
// A comma-separated port list.
inline constexpr std::string_view kDefaultPorts = TOLVO_DEFAULT_PORTS;

}  // namespace tolvo::main
