// Seams of the named-pipe transport, exposed for tests.
#pragma once

#include <windows.h>

#include <functional>

#include "ipc/connection_limits.h"
#include "ipc/pipe.h"

namespace tolvo::ipc {

// What a client asks for when it opens a pipe: within what interactive users are granted (generic
// write would include the right to create instances, which they do not have).
inline constexpr DWORD kClientAccess = GENERIC_READ | FILE_WRITE_DATA;

using PipeSessionOf = std::function<int(HANDLE pipe)>;

// The Windows session of the client connected to a pipe instance, or -1.
int ClientSession(HANDLE pipe);

void serveLinesWith(const PipeName& pipe, const LineHandler& handler, std::stop_token stop,
                    const MessageFn& message, const PipeSessionOf& sessionOf,
                    const ConnectionLimits& limits = {});

}  // namespace tolvo::ipc
