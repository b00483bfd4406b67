#include "netinfo/netinfo.h"

#include "netinfo/ifaces.h"

namespace tolvo::netinfo {

base::OrderedJson toJson(const NIC& nic) {
  base::JsonWriter w;
  w.set("mac", nic.mac).set("ip", nic.ip).set("prefix", nic.prefix);
  return std::move(w).json();
}

base::Result<WolTarget> decodeWolTarget(const base::Json& obj) {
  base::JsonReader r(obj);
  WolTarget t;
  r.read("mac", t.mac).read("bcast", t.bcast);
  if (!r.ok()) return base::fail(r.error());
  return t;
}

std::vector<std::string> localIPv4From(const std::vector<Interface>& ifaces) {
  std::vector<std::string> priv;
  std::vector<std::string> other;
  for (const Interface& i : ifaces) {
    if (!i.up || i.loopback) continue;
    for (const Interface::Addr& a : i.ipv4) {
      if (isLinkLocalIPv4(a.ip)) continue;
      (isPrivateIPv4(a.ip) ? priv : other).push_back(formatIPv4(a.ip));
    }
  }
  priv.insert(priv.end(), other.begin(), other.end());
  if (priv.size() > kMaxLocalAddrs) priv.resize(kMaxLocalAddrs);
  return priv;
}

std::vector<NIC> nicsFrom(const std::vector<Interface>& ifaces) {
  std::vector<NIC> out;
  for (const Interface& i : ifaces) {
    if (out.size() >= kMaxNICs) break;
    if (!i.up || i.loopback || i.hardware.size() != 6) continue;
    for (const Interface::Addr& a : i.ipv4) {
      if (isLinkLocalIPv4(a.ip)) continue;
      auto prefix = prefixOfMask(a.mask);
      if (!prefix) continue;
      out.push_back(NIC{formatMac(i.hardware.data()), formatIPv4(a.ip), *prefix});
      break;
    }
  }
  return out;
}

std::vector<std::string> LocalIPv4() {
  auto ifaces = listInterfaces();
  if (!ifaces) return {};
  return localIPv4From(*ifaces);
}

std::vector<NIC> NICs() {
  auto ifaces = listInterfaces();
  if (!ifaces) return {};
  return nicsFrom(*ifaces);
}

}  // namespace tolvo::netinfo
