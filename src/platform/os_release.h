// The operating system's display name from the text of an os-release file.
#pragma once

#include <string>
#include <string_view>

namespace tolvo::platform {

// PRETTY_NAME, else NAME and VERSION, else "Linux". Values may be quoted with " or '.
std::string osNameFromOsRelease(std::string_view text);

}  // namespace tolvo::platform
