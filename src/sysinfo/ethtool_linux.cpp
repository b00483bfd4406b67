#include "sysinfo/ethtool_linux.h"

// <net/if.h> before the kernel headers, which then leave its definitions alone.
#include <net/if.h>

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvo::sysinfo::ethtool {

namespace {

bool nameFits(const std::string& ifname) {
  return !ifname.empty() && ifname.size() < IFNAMSIZ;
}

int request(int fd, const std::string& ifname, void* data) {
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, ifname.data(), ifname.size());
  ifr.ifr_data = static_cast<char*>(data);
  return ::ioctl(fd, SIOCETHTOOL, &ifr);
}

std::string cString(const char* p, std::size_t max) {
  return std::string(p, ::strnlen(p, max));
}

}  // namespace

Socket::Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<Socket::Driver> Socket::driver(const std::string& ifname) const {
  if (!ok() || !nameFits(ifname)) return std::nullopt;
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  if (request(fd_, ifname, &info) != 0) return std::nullopt;
  return Driver{cString(info.driver, sizeof info.driver),
                cString(info.bus_info, sizeof info.bus_info)};
}

std::uint64_t Socket::speed(const std::string& ifname) const {
  if (!ok() || !nameFits(ifname)) return 0;
  ethtool_cmd cmd{};
  cmd.cmd = ETHTOOL_GSET;
  if (request(fd_, ifname, &cmd) != 0) return 0;
  const std::uint32_t mbps = ethtool_cmd_speed(&cmd);
  if (mbps == 0 || mbps == static_cast<std::uint32_t>(SPEED_UNKNOWN)) return 0;
  return static_cast<std::uint64_t>(mbps) * 1'000'000;
}

bool Socket::wireless(const std::string& ifname) const {
  if (!ok() || !nameFits(ifname)) return false;
  iwreq req{};
  std::memcpy(req.ifr_name, ifname.data(), ifname.size());
  return ::ioctl(fd_, SIOCGIWNAME, &req) == 0;
}

base::Result<Socket::Wol> Socket::getWol(const std::string& ifname) const {
  if (!ok()) return base::fail(base::Error::fromErrno(errno, "socket"));
  if (!nameFits(ifname)) return base::fail("nombre de interfaz no válido");
  ethtool_wolinfo wol{};
  wol.cmd = ETHTOOL_GWOL;
  if (request(fd_, ifname, &wol) != 0) {
    return base::fail(base::Error::fromErrno(errno));
  }
  return Wol{wol.supported, wol.wolopts};
}

base::Status Socket::setWol(const std::string& ifname, std::uint32_t enabled) const {
  if (!ok()) return base::fail(base::Error::fromErrno(errno, "socket"));
  if (!nameFits(ifname)) return base::fail("nombre de interfaz no válido");
  ethtool_wolinfo wol{};
  wol.cmd = ETHTOOL_SWOL;
  wol.wolopts = enabled;
  if (request(fd_, ifname, &wol) != 0) {
    return base::fail(base::Error::fromErrno(errno));
  }
  return base::ok();
}

}  // namespace tolvo::sysinfo::ethtool
