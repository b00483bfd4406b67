// Seams of the Unix-socket transport, exposed for tests.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string_view>

#include "ipc/connection_limits.h"
#include "ipc/pipe.h"

namespace tolvo::ipc {

struct PeerCred {
  pid_t pid;
  uid_t uid;
  gid_t gid;
};
using SessionOf = std::function<int(const PeerCred&)>;

// The session of a client: the number of the X display in its environment, or -1.
int sessionOfPeer(const PeerCred& peer);
// ":3.0" -> 3, "localhost:10" -> 10, anything else -> -1.
int sessionFromDisplay(std::string_view display);

void serveLinesWith(const PipeName& pipe, const LineHandler& handler, std::stop_token stop,
                    const MessageFn& message, const SessionOf& sessionOf,
                    const ConnectionLimits& limits = {});

}  // namespace tolvo::ipc
