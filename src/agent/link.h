// Connection parameters of the console link: every call to the console server goes through
// net/ with the configuration's insecure flag and these limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "net/dialer.h"

namespace tolvo::agent {

struct LinkOptions {
  bool insecure = false;
  // PEM file trusted in addition to the system store (tests and the demo trust their console).
  std::string caFile;
  net::Duration connect{6000};
  net::Duration handshake{8000};
  net::Duration overall{25000};
};

// Dial options for one port of `server`: the console link decides per port what to do next.
net::DialOptions dialOptions(const std::string& server, int port, const LinkOptions& link,
                             std::stop_token stop = {});

}  // namespace tolvo::agent
