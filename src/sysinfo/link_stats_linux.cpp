/*
 * Asks the kernel over a routing netlink socket for a dump of all links and collects each one's
 * byte totals by interface index. Every call opens and closes its own socket and keeps nothing in
 * between, so a rate needs the difference of two calls. If the request cannot be sent the map is
 * empty; if receiving stops early it holds the links read so far.
 */
#include "sysinfo/link_stats_linux.h"

// <net/if.h> before the kernel headers, which then leave its definitions alone.
#include <net/if.h>

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace tolvo::sysinfo {

std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> linkCounters64() {
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> out;
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return out;
  // The kernel answers at once; the limit only guards against a reply that never ends.
  timeval tv{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr h;
    ifinfomsg i;
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  req.h.nlmsg_type = RTM_GETLINK;
  // The dump flag asks for every link, so the request carries no interface index.
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.i.ifi_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    ::close(fd);
    return out;
  }
  std::vector<char> buf(64 * 1024);
  for (bool done = false; !done;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    int left = static_cast<int>(n);
    // One read can carry several messages and a dump can span several reads, so only a DONE or
    // ERROR message sets done.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      if (h->nlmsg_type != RTM_NEWLINK) continue;
      auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
      int attrLen = static_cast<int>(IFLA_PAYLOAD(h));
      for (auto* a = IFLA_RTA(info); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
        // A longer attribute is accepted, and only the part that fits the struct is copied.
        if (a->rta_type != IFLA_STATS64 || RTA_PAYLOAD(a) < sizeof(rtnl_link_stats64)) continue;
        rtnl_link_stats64 st;
        std::memcpy(&st, RTA_DATA(a), sizeof st);  // attributes are only 4-byte aligned
        out[static_cast<std::uint64_t>(info->ifi_index)] = {st.rx_bytes, st.tx_bytes};
      }
    }
  }
  ::close(fd);
  return out;
}

}  // namespace tolvo::sysinfo
