#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_handle.h"
#include "netinfo/ifaces.h"

namespace tolvo::netinfo {

namespace {

Interface& entryFor(std::vector<Interface>& list, const char* name) {
  for (Interface& i : list) {
    if (i.name == name) return i;
  }
  list.push_back(Interface{});
  list.back().name = name;
  return list.back();
}

// For interfaces that getifaddrs lists without an AF_PACKET entry.
std::vector<std::uint8_t> hardwareByIoctl(const std::string& name) {
  const base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  ifreq req{};
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  std::vector<std::uint8_t> out;
  if (::ioctl(fd.get(), SIOCGIFHWADDR, &req) == 0 &&
      req.ifr_hwaddr.sa_family == 1 /* ARPHRD_ETHER */) {
    auto* b = reinterpret_cast<const std::uint8_t*>(req.ifr_hwaddr.sa_data);
    out.assign(b, b + 6);
  }
  return out;
}

}  // namespace

base::Result<std::vector<Interface>> listInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) {
    return base::fail(base::Error::fromErrno(errno, "no se pudieron leer las interfaces de red"));
  }
  std::vector<Interface> out;
  bool sawPacket = false;
  for (ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    Interface& i = entryFor(out, a->ifa_name);
    i.up = (a->ifa_flags & IFF_UP) != 0;
    i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_PACKET) {
      sawPacket = true;
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      if (ll->sll_halen > 0 && ll->sll_halen <= sizeof ll->sll_addr) {
        i.hardware.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
        // A hardware address of all zeros (tunnels, dummies) is no address.
        bool zero = true;
        for (auto b : i.hardware) zero = zero && b == 0;
        if (zero) i.hardware.clear();
      }
    } else if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      IPv4 mask = 0;
      if (a->ifa_netmask != nullptr) {
        mask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
      }
      i.ipv4.push_back({ntohl(sin->sin_addr.s_addr), mask});
    }
  }
  ::freeifaddrs(head);
  if (!sawPacket) {
    for (Interface& i : out) i.hardware = hardwareByIoctl(i.name);
  }
  return out;
}

}  // namespace tolvo::netinfo
