// Running a program for its output with a time limit, as the Windows inventory and the
// Wake-on-LAN preparation do. Passed in, so that tests can answer for PowerShell.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tolvo::sysinfo {

struct RunOutput {
  std::string output;  // standard output (and error, when asked for), as the program wrote it
  // Fails when the program could not start, ran past its limit (and was ended), or exited
  // with a code other than 0.
  base::Status status;
};

struct RunRequest {
  std::string program;            // full path
  std::vector<std::string> args;  // without the program
  std::chrono::milliseconds limit{0};
  bool withStderr = false;  // standard error goes into the same output
};

using Runner = std::function<RunOutput(const RunRequest&)>;

// The system's: on Windows a hidden process without a console window, its output read on a
// task of its own so that a chatty program never blocks on a full pipe.
Runner systemRunner();

}  // namespace tolvo::sysinfo
