// HTTPS and WebSocket calls through an HTTP CONNECT proxy on loopback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "net/http.h"
#include "net/test_server.h"
#include "net/websocket.h"

namespace tolvo::net {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // NOLINT: the fixtures of this package
using boost::system::error_code;

void echoOnce(ServerWs& ws, const HttpRequest&) {
  beast::flat_buffer buf;
  error_code ec;
  ws.read(buf, ec);
  if (!ec) ws.write(buf.data(), ec);
}

class ProxyTunnel : public ::testing::Test {
 protected:
  ProxyTunnel()
      : server_(
            sharedCert(),
            [](const HttpRequest& req, TlsSocket& s) {
              reply(s, http::status::ok, std::string(req.target()));
            },
            echoOnce) {}

  DialOptions through(const std::string& proxyURL, const std::string& noProxy = "") {
    auto o = localOptions(sharedCert(), {server_.port()});
    o.proxy = ProxySettings{proxyURL, "", noProxy};
    return o;
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(server_.port()); }

  TlsServer server_;
};

TEST_F(ProxyTunnel, CarriesHttpsAndWebSocket) {
  ConnectProxy proxy;
  Request health;
  health.target = "/health";
  auto resp = request(through(proxy.url()), health);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->body, "/health");

  auto ws = WebSocket::dial(through(proxy.url()), "/api/v1/agent/ws", 5s);
  ASSERT_TRUE(ws) << ws.error().text();
  ASSERT_TRUE((*ws)->writeText("por el túnel"));
  auto m = (*ws)->read();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->data, "por el túnel");

  EXPECT_EQ(proxy.tunnels(), 2);
  EXPECT_EQ(proxy.targets(), (std::vector<std::string>{target(), target()}));
  EXPECT_EQ(proxy.lastAuthorization(), "");
}

TEST_F(ProxyTunnel, TakesTheProxyFromTheEnvironment) {
  ConnectProxy proxy;
  auto opts = localOptions(sharedCert(), {server_.port()});
  opts.proxy.reset();  // read the variables at call time
  unsetenv("HTTPS_PROXY");
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  setenv("https_proxy", proxy.url().c_str(), 1);
  auto viaEnv = request(opts, Request{});
  auto wsViaEnv = WebSocket::dial(opts, "/", 5s);
  EXPECT_EQ(proxy.tunnels(), 2);

  setenv("NO_PROXY", "localhost,127.0.0.0/8", 1);
  auto bypass = request(opts, Request{});
  EXPECT_EQ(proxy.tunnels(), 2) << "NO_PROXY from the environment is honoured";
  unsetenv("https_proxy");
  unsetenv("NO_PROXY");
  ASSERT_TRUE(viaEnv) << viaEnv.error().text();
  ASSERT_TRUE(wsViaEnv) << wsViaEnv.error().text();
  ASSERT_TRUE(bypass) << bypass.error().text();
}

TEST_F(ProxyTunnel, NoProxyGoesDirect) {
  ConnectProxy proxy;
  for (const char* noProxy : {"127.0.0.1", "*", "otro.example, 127.0.0.0/8"}) {
    SCOPED_TRACE(noProxy);
    auto resp = request(through(proxy.url(), noProxy), Request{});
    ASSERT_TRUE(resp) << resp.error().text();
    auto ws = WebSocket::dial(through(proxy.url(), noProxy), "/", 5s);
    ASSERT_TRUE(ws) << ws.error().text();
  }
  EXPECT_EQ(proxy.tunnels(), 0);
  EXPECT_EQ(proxy.targets().size(), 0u);
}

TEST_F(ProxyTunnel, SendsCredentialsOfTheProxyURL) {
  ConnectProxy proxy;
  std::string url = "http://usuario:cl%40ve@127.0.0.1:" + std::to_string(proxy.port());
  auto resp = request(through(url), Request{});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(proxy.lastAuthorization(), "Basic dXN1YXJpbzpjbEB2ZQ==");  // usuario:cl@ve
}

TEST_F(ProxyTunnel, ProxyFailuresAreNetworkErrors) {
  ConnectProxy refusing(403);
  auto refused = request(through(refusing.url()), Request{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "el proxy 127.0.0.1:" + std::to_string(refusing.port()) +
                                        " rechaza el túnel hacia " + target() + ": 403 Forbidden");
  EXPECT_EQ(server_.accepted(), 0);

  RefusedPort nobody;
  auto unreachable =
      request(through("http://127.0.0.1:" + std::to_string(nobody.port())), Request{});
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().is(std::errc::connection_refused));
  EXPECT_NE(unreachable.error().text().find("proxy"), std::string::npos)
      << unreachable.error().text();

  auto ws = WebSocket::dial(through(refusing.url()), "/", 5s);
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().text().find("rechaza el túnel"), std::string::npos);
}

TEST_F(ProxyTunnel, ConnectLimitCoversTheTunnel) {
  TlsServer::Options silent;
  silent.silent = true;  // accepts and never answers the CONNECT
  TlsServer mute(sharedCert(), nullptr, nullptr, silent);
  auto opts = through("http://127.0.0.1:" + std::to_string(mute.port()));
  opts.connectTimeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto resp = request(opts, Request{});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().is(kTimeout)) << resp.error().text();
  EXPECT_NE(resp.error().text().find("túnel por proxy"), std::string::npos) << resp.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  mute.stop();
}

}  // namespace
}  // namespace tolvo::net
