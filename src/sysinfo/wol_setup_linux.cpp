// Wake-on-LAN preparation on Linux: magic-packet wake switched on through the ethtool ioctl on
// every physical interface that is up. Linux has no fast start-up to switch off.
// <net/if.h> before the kernel headers, which then leave its definitions alone.
#include <net/if.h>

#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include "sysinfo/ethtool_linux.h"
#include "sysinfo/wol_setup.h"

namespace tolvo::sysinfo {

namespace {

std::string macText(const sockaddr_ll* ll) {
  if (!ll || ll->sll_halen != 6) return {};
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02X-%02X-%02X-%02X-%02X-%02X", ll->sll_addr[0], ll->sll_addr[1],
                ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
  return buf;
}

std::string wakeState(const ethtool::Socket& sock, const std::string& name) {
  auto wol = sock.getWol(name);
  if (!wol) {
    return errors::is(wol.error(), std::errc::operation_not_supported) ? "la tarjeta no lo admite"
                                                                       : "no se ha podido activar";
  }
  if (!(wol->supported & WAKE_MAGIC)) return "la tarjeta no lo admite";
  if (!(wol->enabled & WAKE_MAGIC)) {
    // Only the modes the card supports go back; others it had on stay on.
    if (!sock.setWol(name, (wol->enabled & wol->supported) | WAKE_MAGIC)) {
      return "no se ha podido activar";
    }
    wol = sock.getWol(name);
  }
  return wol && (wol->enabled & WAKE_MAGIC) ? "activado" : "no se ha podido activar";
}

}  // namespace

base::Result<std::string> WolSetup() {
  ethtool::Socket sock;
  if (!sock.ok()) return base::fail(base::Error::fromErrno(errno, "ethtool"));
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return base::fail(base::Error::fromErrno(errno, "interfaces de red"));
  std::string out;
  std::set<std::string> done;
  int count = 0;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const unsigned flags = a->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
    const std::string name = a->ifa_name;
    // Physical: the driver names the bus the card sits on. Bridges, veth pairs, tunnels and
    // other software links have none and cannot wake anything.
    auto drv = sock.driver(name);
    if (!drv || drv->busInfo.empty() || drv->busInfo == "N/A" || drv->busInfo == "tun") continue;
    if (!done.insert(name).second) continue;
    ++count;
    out += name + " (" + macText(reinterpret_cast<const sockaddr_ll*>(a->ifa_addr)) +
           "): encendido por red " + wakeState(sock, name) + "\n";
  }
  ::freeifaddrs(list);
  if (count == 0) out += "No hay ninguna tarjeta de red física conectada.\n";
  out += "Este equipo usa Linux: no tiene inicio rápido de Windows que desactivar.\n";
  out +=
      "El encendido por red ya está activado en las tarjetas, pero algunos sistemas lo desactivan "
      "al arrancar según su configuración de red. Falta, además, que la BIOS/UEFI tenga activado "
      "Wake-on-LAN.";
  return out;
}

}  // namespace tolvo::sysinfo
