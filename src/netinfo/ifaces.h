// One interface as the system lists it, and the portable rules that pick addresses from the list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "netinfo/addr.h"
#include "netinfo/netinfo.h"

namespace tolvo::netinfo {

struct Interface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<std::uint8_t> hardware;  // empty when the interface has none
  struct Addr {
    IPv4 ip = 0;
    IPv4 mask = 0;
  };
  std::vector<Addr> ipv4;  // in the system's order
};

// The system's interfaces in its order (per OS).
base::Result<std::vector<Interface>> listInterfaces();

std::vector<std::string> localIPv4From(const std::vector<Interface>& ifaces);
std::vector<NIC> nicsFrom(const std::vector<Interface>& ifaces);

}  // namespace tolvo::netinfo
