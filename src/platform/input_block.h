// The process-wide flag of local input blocking: the privacy service sets it while its hooks
// swallow the local user's mouse and keyboard, and the local-input monitor reads it, because
// input that never reaches the desktop must not take priority from the technician.
#pragma once

#include <atomic>

namespace tolvo::platform {

std::atomic<bool>& localInputBlocked();

}  // namespace tolvo::platform
