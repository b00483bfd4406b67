// TCP tunnels: each "tcp:<port>" channel the technician opens becomes a connection to that port
// on 127.0.0.1, and the channel carries the connection's bytes both ways until either side ends.
#pragma once

#include <string>

#include "app/app.h"
#include "base/error.h"

namespace tolvo::tunnel {

// Tunnels one peer may have open at once.
inline constexpr int kMaxPerPeer = 16;

// The technician's reason for a connection to `port` that failed with `err`.
std::string tunnelDialError(int port, const base::Error& err);

// The engine's tunnel task: counts the peer's tunnels, dials the port, and runs the tunnel on the
// calling thread until it ends. An error is the refusal's reason for the technician. Every task
// made by one call shares one count per peer.
app::TunnelTask makeTunnelTask();

}  // namespace tolvo::tunnel
