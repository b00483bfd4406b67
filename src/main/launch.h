// Facts about the running process that the dispatch needs, gathered per system.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace tolvo::main {

// The arguments as UTF-8, program first. Windows reads its own UTF-16 command line.
std::vector<std::string> commandLine(int argc, char** argv);

// Whether the service manager started this process to run the service.
bool startedByServiceManager(std::span<const std::string> args);

// Whether the process token is elevated (effective uid 0 on Linux).
bool processElevated();

}  // namespace tolvo::main
