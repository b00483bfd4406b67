// Preparing this computer to be woken by a magic packet: the network adapters that are up
// accept it and may wake the machine. The summary is one line per adapter and closing lines
// on what else is needed.
#pragma once

#include <string>

#include "base/error.h"

namespace tolvo::sysinfo {

base::Result<std::string> WolSetup();

}  // namespace tolvo::sysinfo
