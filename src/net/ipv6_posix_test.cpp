// IPv6 literals: bracketed in Host headers and CONNECT targets, accepted with or without
// brackets as the configured host, checked against the certificate's IP address.
#include <gtest/gtest.h>

#include <chrono>

#include "net/http.h"
#include "net/test_server.h"
#include "net/websocket.h"

namespace tolvo::net {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // NOLINT: the fixtures of this package
using boost::system::error_code;

TEST(IPv6, LiteralHostsWorkForHttpsWebSocketAndTheProxy) {
  std::mutex mu;
  std::vector<std::string> hosts;
  TlsServer::Options v6;
  v6.address = "::1";
  TlsServer server(
      sharedCert(),
      [&](const HttpRequest& req, TlsSocket& s) {
        {
          std::lock_guard lock(mu);
          hosts.emplace_back(req[http::field::host]);
        }
        reply(s, http::status::ok, "v6");
      },
      [&](ServerWs& ws, const HttpRequest& req) {
        {
          std::lock_guard lock(mu);
          hosts.emplace_back(req[http::field::host]);
        }
        beast::flat_buffer buf;
        error_code ec;
        ws.read(buf, ec);
        if (!ec) ws.write(buf.data(), ec);
      },
      v6);
  const std::string expectHost = "[::1]:" + std::to_string(server.port());
  ConnectProxy proxy;

  for (const char* host : {"::1", "[::1]"}) {
    for (bool viaProxy : {false, true}) {
      SCOPED_TRACE(std::string(host) + (viaProxy ? " via proxy" : " direct"));
      auto opts = localOptions(sharedCert(), {server.port()});
      opts.host = host;
      if (viaProxy) opts.proxy = ProxySettings{proxy.url(), "", ""};
      auto resp = request(opts, Request{});
      ASSERT_TRUE(resp) << resp.error().text();
      EXPECT_EQ(resp->body, "v6");
      auto ws = WebSocket::dial(opts, "/api/v1/ws", 5s);
      ASSERT_TRUE(ws) << ws.error().text();
      ASSERT_TRUE((*ws)->writeText("hola"));
      auto m = (*ws)->read();
      ASSERT_TRUE(m) << m.error().text();
      EXPECT_EQ(m->data, "hola");
    }
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(hosts.size(), 8u);
  for (const auto& h : hosts) EXPECT_EQ(h, expectHost);
  EXPECT_EQ(proxy.targets(), std::vector<std::string>(4, expectHost));
}

}  // namespace
}  // namespace tolvo::net
