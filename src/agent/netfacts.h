// Network facts the agent channel reports, and the Wake-on-LAN sender it calls, as injectable
// functions: the service wires them to netinfo, tests to fixed values.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace tolvo::agent {

// A network card as reported to the console.
struct NIC {
  std::string Mac;
  std::string IP;
  int Prefix = 0;
};

// A wake-up target received with a "wol" order.
struct WolTarget {
  std::string Mac;
  std::string Bcast;
};

struct NetFacts {
  std::function<std::vector<std::string>()> LocalIPv4;
  std::function<std::vector<NIC>()> NICs;
  // The public address or empty; ends early when the token is triggered.
  std::function<std::string(std::stop_token)> PublicIP;
  // Number of packets sent, or the error of the last failure.
  std::function<base::Result<int>(const std::vector<WolTarget>&)> SendMagic;
};

}  // namespace tolvo::agent
