#include <gtest/gtest.h>
#include <stdlib.h>

#include "net/dialer.h"

namespace tolvo::net {
namespace {

TEST(ProxyFor, NoProxyRules) {
  struct Case {
    std::string noProxy, host;
    std::uint16_t port;
    bool proxied;
  } cases[] = {
      {"", "consola.example", 443, true},
      {"*", "consola.example", 443, false},
      {"consola.example", "consola.example", 443, false},
      {"consola.example", "CONSOLA.Example", 443, false},
      {"consola.example", "a.consola.example", 443, false},
      {"consola.example", "otraconsola.example", 443, true},
      {".consola.example", "consola.example", 443, true},
      {".consola.example", "a.consola.example", 443, false},
      {"*.consola.example", "a.consola.example", 443, false},
      {"otra.example, consola.example ", "consola.example", 443, false},
      {"consola.example:8443", "consola.example", 443, true},
      {"consola.example:8443", "consola.example", 8443, false},
      {"10.0.0.0/8", "10.1.2.3", 443, false},
      {"10.0.0.0/8", "11.1.2.3", 443, true},
      {"10.0.0.0/8", "consola.example", 443, true},
      {"127.0.0.1", "127.0.0.1", 443, false},
      {"127.0.0.1", "127.0.0.2", 443, true},
      {"::1", "::1", 443, false},
      {"[::1]:8443", "::1", 8443, false},
      {"[::1]:8443", "::1", 443, true},
      {"fd00::/8", "[fd12::5]", 443, false},
      {"127.0.0.1", "localhost", 443, true},  // names are not looked up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.noProxy + " / " + c.host + ":" + std::to_string(c.port));
    ProxySettings s{"http://proxy.example:3128", "", c.noProxy};
    auto r = proxyFor(s, c.host, c.port);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->has_value(), c.proxied);
  }
}

TEST(ProxyFor, ParsesTheProxyAddress) {
  struct Case {
    ProxySettings settings;
    std::string host;
    std::uint16_t port;
    std::string authorization;
  } cases[] = {
      {{"http://proxy.example:3128", "", ""}, "proxy.example", 3128, ""},
      {{"proxy.example:3128", "", ""}, "proxy.example", 3128, ""},
      {{"http://proxy.example", "", ""}, "proxy.example", 80, ""},
      {{"http://proxy.example:3128/", "", ""}, "proxy.example", 3128, ""},
      {{"http://[fd00::1]:3128", "", ""}, "fd00::1", 3128, ""},
      {{"", "http://todo.example:8080", ""}, "todo.example", 8080, ""},
      // HTTPS_PROXY wins over ALL_PROXY.
      {{"http://https.example:1", "http://all.example:2", ""}, "https.example", 1, ""},
      // user "usuario", password "p@ss:w" percent-encoded.
      {{"http://usuario:p%40ss%3Aw@proxy.example:3128", "", ""},
       "proxy.example",
       3128,
       "Basic dXN1YXJpbzpwQHNzOnc="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.httpsProxy + " | " + c.settings.allProxy);
    auto r = proxyFor(c.settings, "consola.example", 443);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->host, c.host);
    EXPECT_EQ((*r)->port, c.port);
    EXPECT_EQ((*r)->authorization, c.authorization);
    EXPECT_EQ((*r)->display.find("@"), std::string::npos) << "credentials leak into texts";
  }
}

TEST(ProxyFor, RefusesUnsupportedProxies) {
  for (const char* value : {"socks5://proxy.example:1080", "https://proxy.example:443",
                            "http://:3128", "http://proxy.example:99999"}) {
    SCOPED_TRACE(value);
    auto r = proxyFor(ProxySettings{value, "", ""}, "consola.example", 443);
    EXPECT_FALSE(r);
  }
  auto r = proxyFor(ProxySettings{"socks5://p:1", "", ""}, "consola.example", 443);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "esquema de proxy no admitido: socks5");
}

}  // namespace
}  // namespace tolvo::net
