// The session window on a Linux desktop, for callers that need not see GTK.
#pragma once

#include <memory>

#include "base/log.h"
#include "platform/platform.h"

namespace tolvo::platform {

// The session, chat and feedback windows on the helper's X display: nullptr when no display can
// be opened, and the caller then goes without windows.
std::shared_ptr<UI> newGtkUI(base::LoggerPtr log);

}  // namespace tolvo::platform
