#include <winsock2.h>
#include <ws2tcpip.h>
// after the socket headers
#include <iphlpapi.h>
#include <windows.h>

#include <system_error>
#include <vector>

#include "base/text.h"
#include "netinfo/ifaces.h"

namespace tolvo::netinfo {

base::Result<std::vector<Interface>> listInterfaces() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_INET, flags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<Interface>{};
  if (rc != NO_ERROR) {
    return base::fail(
        base::Error::fromCode(std::error_code(static_cast<int>(rc), std::system_category()),
                              "no se pudieron leer las interfaces de red"));
  }
  std::vector<Interface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    Interface i;
    i.name =
        a->FriendlyName != nullptr ? base::narrow(a->FriendlyName) : std::string(a->AdapterName);
    i.up = a->OperStatus == IfOperStatusUp;
    i.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    if (a->PhysicalAddressLength > 0) {
      i.hardware.assign(a->PhysicalAddress, a->PhysicalAddress + a->PhysicalAddressLength);
    }
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const SOCKADDR* sa = u->Address.lpSockaddr;
      if (sa == nullptr || sa->sa_family != AF_INET) continue;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
      i.ipv4.push_back({ntohl(sin->sin_addr.s_addr), maskOfPrefix(u->OnLinkPrefixLength)});
    }
    out.push_back(std::move(i));
  }
  return out;
}

}  // namespace tolvo::netinfo
