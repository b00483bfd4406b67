// Network facts the agent channel reports, and the Wake-on-LAN sender it calls, as injectable
// functions: the service passes systemNetFacts(), tests fixed values (so that no test asks a
// public STUN server).
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "netinfo/netinfo.h"

namespace tolvo::agent {

using NIC = netinfo::NIC;
using WolTarget = netinfo::WolTarget;

struct NetFacts {
  std::function<std::vector<std::string>()> LocalIPv4;
  std::function<std::vector<NIC>()> NICs;
  // The public address or empty; ends early when the token is triggered.
  std::function<std::string(std::stop_token)> PublicIP;
  // Number of packets sent, or the error of the last failure.
  std::function<base::Result<int>(const std::vector<WolTarget>&)> SendMagic;
};

// The machine's own facts from netinfo.
NetFacts systemNetFacts();

}  // namespace tolvo::agent
