// The proxy variables and the URLs the agent is handed (by the console, by the environment):
// a proxy route always names a host and a port, a NO_PROXY entry of "*" always wins, and a parsed
// URL written back by the program's own URL builders parses to the same place.
#include <fuzzer/FuzzedDataProvider.h>

#include "check.h"
#include "net/dialer.h"
#include "net/ip_literal.h"

using namespace tolvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  net::ProxySettings settings;
  settings.httpsProxy = fdp.ConsumeRandomLengthString(64);
  settings.allProxy = fdp.ConsumeRandomLengthString(64);
  settings.noProxy = fdp.ConsumeRandomLengthString(128);
  const std::string host = fdp.ConsumeRandomLengthString(64);
  const auto port = fdp.ConsumeIntegral<std::uint16_t>();
  const std::string url = fdp.ConsumeRemainingBytesAsString();

  auto route = net::proxyFor(settings, host, port);
  if (route && *route) {
    FUZZ_CHECK(!(*route)->host.empty() && (*route)->port != 0);
    FUZZ_CHECK((*route)->display.find((*route)->host) != std::string::npos);
    if (!(*route)->user.empty() || !(*route)->password.empty()) {
      FUZZ_CHECK((*route)->authorization.starts_with("Basic "));
    }
  }
  settings.noProxy = "*," + settings.noProxy;
  auto direct = net::proxyFor(settings, host, port);
  FUZZ_CHECK(direct && !*direct);

  (void)net::detail::parseIP(url);
  auto u = net::parseURL(url);
  if (!u) return 0;
  FUZZ_CHECK(!u->host.empty() && u->port != 0 && !u->target.empty() && u->target.front() == '/');
  if (u->host.find_first_of("[]") != std::string::npos) return 0;
  auto again = net::parseURL(net::webSocketURL(u->host, u->port, u->target));
  FUZZ_CHECK(again && again->scheme == "wss" && again->host == u->host && again->port == u->port &&
             again->target == u->target);
  auto base = net::parseURL(net::baseURL(u->host, u->port));
  FUZZ_CHECK(base && base->host == u->host && base->port == u->port && base->target == "/");
  return 0;
}
