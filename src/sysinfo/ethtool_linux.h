// The kernel's ethtool and wireless interfaces by ioctl, on one datagram socket. Everything here
// answers for the calling thread's network namespace (unlike /sys/class/net, which shows the
// namespace sysfs was mounted in).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace tolvo::sysinfo::ethtool {

class Socket {
 public:
  Socket();
  bool ok() const { return fd_ >= 0; }
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  struct Driver {
    std::string driver;
    std::string busInfo;  // empty for virtual interfaces (veth, bridges, tunnels)
  };
  std::optional<Driver> driver(const std::string& ifname) const;
  // Link speed in bits per second; 0 when unknown.
  std::uint64_t speed(const std::string& ifname) const;
  bool wireless(const std::string& ifname) const;

  struct Wol {
    std::uint32_t supported = 0;
    std::uint32_t enabled = 0;
  };
  base::Result<Wol> getWol(const std::string& ifname) const;
  base::Status setWol(const std::string& ifname, std::uint32_t enabled) const;

 private:
  int fd_ = -1;
};

}  // namespace tolvo::sysinfo::ethtool
