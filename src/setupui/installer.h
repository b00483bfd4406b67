// The enrolment window of an interactive installation: a technician signs in with the console
// account, names the device and the window enrols it; only then does the setup window install.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/config.h"
#include "setupui/step.h"

namespace tolvo::setupui {

// Shows the enrolment window (a terminal prompt on Linux when there is no display) and, when an
// enrolment succeeded, the setup window running installSteps(config the server returned).
// Nothing is installed when the enrolment fails or the window is closed.
void RunInstaller(const std::string& server, const std::vector<int>& ports,
                  const std::string& version, const std::string& installDir,
                  std::function<std::vector<Step>(const agent::Config&)> installSteps);

}  // namespace tolvo::setupui
