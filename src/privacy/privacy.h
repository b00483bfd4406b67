// The privacy service of this operating system: blocks the local mouse and keyboard while the
// technician's injected input still flows, shows the black screen where the system can hide it
// from capture, and reports the local user's escape combination.
#pragma once

#include <memory>

#include "base/log.h"
#include "platform/platform.h"

namespace tolvo::privacy {

// Null when this system offers no privacy service (the hello then says so).
std::shared_ptr<platform::Privacy> makePrivacy(base::LoggerPtr log);

}  // namespace tolvo::privacy
