#include "agent/netfacts.h"

namespace tolvo::agent {

NetFacts systemNetFacts() {
  NetFacts f;
  f.LocalIPv4 = [] { return netinfo::LocalIPv4(); };
  f.NICs = [] { return netinfo::NICs(); };
  f.PublicIP = [](std::stop_token st) { return netinfo::PublicIP(std::move(st)); };
  f.SendMagic = [](const std::vector<WolTarget>& targets) { return netinfo::SendMagic(targets); };
  return f;
}

}  // namespace tolvo::agent
