// Runs a function on a thread with a stack of a given size and waits for it: tests use it to
// read outside JSON the way the service's threads do on Windows, where a thread gets 1 MiB.
#pragma once

#include <cstddef>
#include <functional>

#include "base/error.h"

namespace tolvo::base {

inline constexpr std::size_t kServiceThreadStack = 1 << 20;

// An error when the thread cannot be started; otherwise after `fn` has returned.
Status runOnStack(std::size_t stackBytes, const std::function<void()>& fn);

}  // namespace tolvo::base
