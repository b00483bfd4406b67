// Facts about this computer for the hello message.
#pragma once

#include <string>
#include <vector>

namespace tolvo::app {

// The computer's host name (empty when it cannot be read).
std::string systemHostName();
// The IPv4 addresses of the interfaces that are up, loopback left out, as text.
std::vector<std::string> systemLocalIPv4();

}  // namespace tolvo::app
