#include <gtest/gtest.h>

#include "net/dialer.h"

namespace tolvo::net {
namespace {

TEST(BaseURL, FollowsThePortAndBracketsIPv6) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string base, ws, hostHeader;
  } cases[] = {
      {"consola.example", 443, "https://consola.example", "wss://consola.example/api/v1/ws",
       "consola.example"},
      {"consola.example", 8443, "https://consola.example:8443",
       "wss://consola.example:8443/api/v1/ws", "consola.example:8443"},
      {"10.0.0.5", 80, "https://10.0.0.5:80", "wss://10.0.0.5:80/api/v1/ws", "10.0.0.5:80"},
      {"2001:db8::1", 8443, "https://[2001:db8::1]:8443", "wss://[2001:db8::1]:8443/api/v1/ws",
       "[2001:db8::1]:8443"},
      // Already bracketed input is not bracketed twice.
      {"[::1]", 8443, "https://[::1]:8443", "wss://[::1]:8443/api/v1/ws", "[::1]:8443"},
      // On 443 an IPv6 literal still needs brackets to be a URL at all.
      {"::1", 443, "https://[::1]", "wss://[::1]/api/v1/ws", "[::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    EXPECT_EQ(baseURL(c.host, c.port), c.base);
    EXPECT_EQ(webSocketURL(c.host, c.port, "/api/v1/ws"), c.ws);
    EXPECT_EQ(hostHeader(c.host, c.port), c.hostHeader);
  }
}

TEST(ParseURL, SplitsHostPortAndTarget) {
  struct Case {
    std::string url, scheme, host;
    std::uint16_t port;
    std::string target;
  } cases[] = {
      {"https://consola.example", "https", "consola.example", 443, "/"},
      {"wss://consola.example:8443/api/v1/agent/ws", "wss", "consola.example", 8443,
       "/api/v1/agent/ws"},
      {"wss://[::1]:8443/api/v1/ws", "wss", "::1", 8443, "/api/v1/ws"},
      {"https://[2001:db8::1]/health", "https", "2001:db8::1", 443, "/health"},
      {"HTTPS://h:1/a?b=c#frag", "https", "h", 1, "/a?b=c"},
      {"https://h?x=1", "https", "h", 443, "/?x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parseURL(c.url);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
  }
}

TEST(ParseURL, RefusesWhatIsNotASecureURL) {
  for (const char* url : {"", "consola.example", "http://h/", "ftp://h", "https://", "https://:443",
                          "https://h:0", "https://h:65536", "https://h:12x", "https://::1/",
                          "https://[::1/", "https://[::1]x/", "https://user@h/"}) {
    SCOPED_TRACE(url);
    auto u = parseURL(url);
    ASSERT_FALSE(u);
    EXPECT_NE(u.error().text().find("dirección no válida"), std::string::npos);
  }
}

}  // namespace
}  // namespace tolvo::net
