// The self-updater role: the downloaded program, started by the service, installs itself with
// the installer's upgrade steps and service control.
#pragma once

#include <string>

#include "nirvel/selfupdate.h"
#include "setup/steps.h"

namespace tolvo::main {

// The updater's view of an installation (the machine's, or a test's folder and supervisor).
nirvel::UpdaterHost updaterHostFor(const setup::SetupSystem& sys);

// Runs the updater for `ordered` on this machine; the process exit code.
int runSelfUpdateRole(const std::string& ordered);

}  // namespace tolvo::main
