// The Windows desktops behind the desk thread: OpenInputDesktop and SetThreadDesktop.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "base/log.h"
#include "platform/desk_follow.h"

namespace tolvo::platform {

// A desktop's name ("Default", "Winlogon", ...); empty when it cannot be read.
std::string desktopName(HDESK desk);

// The input desktop as the desk thread sees it.
std::unique_ptr<DesktopSystem> winDesktops();

// Starts the desk thread that follows the input desktop.
std::shared_ptr<Desk> newDeskThread(base::LoggerPtr log);

}  // namespace tolvo::platform
