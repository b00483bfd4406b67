// Facts about this computer for the hello message.
#pragma once

#include <string>

namespace tolvo::app {

// The computer's host name (empty when it cannot be read).
std::string systemHostName();

}  // namespace tolvo::app
