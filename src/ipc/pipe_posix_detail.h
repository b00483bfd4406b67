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
// Whether a caller may speak and for which session: -1 drops the connection unanswered.
using SessionOf = std::function<int(const PeerCred&)>;

// The control socket's rule: root's session is the display in its environment; any other
// user's is one of the displays it owns (the one in its environment when it owns that), or -1.
int sessionOfPeer(const PeerCred& peer);
// The system socket's rule without a helper table: root (or the service's own user) only.
int rootSessionOfPeer(const PeerCred& peer);
// ":3.0" -> 3, "localhost:10" -> 10, anything else -> -1.
int sessionFromDisplay(std::string_view display);

void serveLinesWith(const PipeName& pipe, const LineHandler& handler, std::stop_token stop,
                    const MessageFn& message, const SessionOf& sessionOf,
                    const ConnectionLimits& limits = {});

}  // namespace tolvo::ipc
