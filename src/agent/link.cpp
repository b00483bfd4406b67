#include "agent/link.h"

namespace tolvo::agent {

net::DialOptions dialOptions(const std::string& server, int port, const LinkOptions& link,
                             std::stop_token stop) {
  net::DialOptions o;
  o.host = server;
  o.ports = {static_cast<std::uint16_t>(port)};
  o.insecure = link.insecure;
  o.caFile = link.caFile;
  o.connectTimeout = link.connect;
  o.handshakeTimeout = link.handshake;
  o.overallTimeout = link.overall;
  o.stop = std::move(stop);
  return o;
}

}  // namespace tolvo::agent
