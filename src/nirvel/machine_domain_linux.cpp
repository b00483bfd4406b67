#include <netdb.h>
#include <sys/socket.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "nirvel/machine_domain.h"
#include "nirvel/sessions.h"

namespace tolvo::nirvel {

namespace {

std::string fileText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The resolver may have to ask the network, so the answer is taken once per process; the
// status checks that ask for the domain every few seconds then cost a file read.
const std::string& canonicalHostName() {
  static const std::string name = [] {
    const std::string host = HostName();
    if (host.empty()) return std::string{};
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
      return std::string{};
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
    return res->ai_canonname ? std::string(res->ai_canonname) : std::string{};
  }();
  return name;
}

}  // namespace

std::string MachineDomain() {
  const std::string host = HostName();
  std::string d = domainFromSources(fileText("/etc/sssd/sssd.conf"), host, {});
  if (!d.empty()) return d;
  return domainFromSources({}, {}, canonicalHostName());
}

}  // namespace tolvo::nirvel
