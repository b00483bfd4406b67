// What the running service takes from the installation: the tray's logon entry at every start
// and the self-removal when the console has removed the device.
#pragma once

#include "nirvel/service.h"

namespace tolvo::setup {

// Adds those two to the service's facilities.
void addServiceHooks(nirvel::ServiceSystem& sys);

}  // namespace tolvo::setup
