// The console link through an HTTP CONNECT proxy named by the environment, with WinHTTP: the
// tunnel carries the proxy credentials of the URL, and NO_PROXY sends the call past the proxy.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/devconsole_fixture.h"
#include "agent/enroll.h"

namespace tolvo::agent {
namespace {

using testing::DevConsole;

// A small CONNECT proxy on 127.0.0.2 (WinHTTP under Wine skips the tunnel when the proxy and
// the server have the same address): one thread per tunnel, each relaying both ways.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::string requiredAuth) : requiredAuth_(std::move(requiredAuth)) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 16);
    int len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    acceptor_ = std::jthread([this](std::stop_token st) { acceptLoop(st); });
  }

  ~ConnectProxy() {
    acceptor_.request_stop();
    if (acceptor_.joinable()) acceptor_.join();
    closesocket(listener_);
    for (auto& t : tunnels_) t.request_stop();
    tunnels_.clear();  // joins
    WSACleanup();
  }

  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

  int port = 0;

 private:
  static bool readable(SOCKET s, int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{0, ms * 1000};
    return select(0, &set, nullptr, nullptr, &tv) > 0;
  }

  void acceptLoop(std::stop_token st) {
    while (!st.stop_requested()) {
      if (!readable(listener_, 50)) continue;
      SOCKET c = accept(listener_, nullptr, nullptr);
      if (c == INVALID_SOCKET) continue;
      tunnels_.emplace_back([this, c](std::stop_token t) { tunnel(t, c); });
    }
  }

  void tunnel(std::stop_token st, SOCKET client) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos && !st.stop_requested()) {
      if (!readable(client, 50)) continue;
      int n = recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, n);
    }
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    auto reply = [&](const std::string& text) {
      send(client, text.data(), static_cast<int>(text.size()), 0);
    };
    if (!requiredAuth_.empty() &&
        head.find("Proxy-Authorization: " + requiredAuth_ + "\r\n") == std::string::npos) {
      reply(
          "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
          "realm=\"pruebas\"\r\nContent-Length: 0\r\n\r\n");
      closesocket(client);
      return;
    }
    // "CONNECT 127.0.0.1:port HTTP/1.1"
    const auto colon = head.find(':', 8);
    const int target = std::atoi(head.c_str() + colon + 1);
    SOCKET server = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(target));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      reply("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      closesocket(server);
      closesocket(client);
      return;
    }
    reply("HTTP/1.1 200 Connection established\r\n\r\n");
    while (!st.stop_requested()) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(client, &set);
      FD_SET(server, &set);
      timeval tv{0, 50000};
      if (select(0, &set, nullptr, nullptr, &tv) <= 0) continue;
      bool open = true;
      for (auto [from, to] : {std::pair{client, server}, std::pair{server, client}}) {
        if (!FD_ISSET(from, &set)) continue;
        int n = recv(from, buf, sizeof buf, 0);
        if (n <= 0 || send(to, buf, n, 0) != n) open = false;
      }
      if (!open) break;
    }
    closesocket(server);
    closesocket(client);
  }

  std::string requiredAuth_;
  SOCKET listener_ = INVALID_SOCKET;
  std::mutex mu_;
  std::vector<std::string> heads_;     // guarded by mu_
  std::vector<std::jthread> tunnels_;  // only the acceptor adds, before it is joined
  std::jthread acceptor_;
};

class ProxyEnvTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    console = new DevConsole(testing::withSettings(
        {{"accounts", {{{"email", "tec@example.com"}, {"password", "secreta"}}}}}));
  }
  static void TearDownTestSuite() {
    delete console;
    console = nullptr;
  }
  void TearDown() override {
    for (const char* n : {"HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) _putenv_s(n, "");
  }

  base::Result<Config> enroll() {
    EnrollRequest r;
    r.Email = "tec@example.com";
    r.Password = "secreta";
    LinkOptions opts;
    opts.insecure = true;
    return Enroll("127.0.0.1", {console->httpsPort}, r, opts);
  }

  static DevConsole* console;
};
DevConsole* ProxyEnvTest::console = nullptr;

// The credentials of the URL are handed to WinHTTP, but WinHTTP under Wine sends none on the
// tunnel request, so this proxy asks for none; the refusal of a proxy that does is below.
TEST_F(ProxyEnvTest, TunnelGoesThroughTheProxyOfTheEnvironment) {
  ConnectProxy proxy("");
  _putenv_s("HTTPS_PROXY",
            ("http://ana:se%20creta@127.0.0.2:" + std::to_string(proxy.port)).c_str());
  auto cfg = enroll();
  auto heads = proxy.heads();
  ASSERT_TRUE(cfg) << cfg.error().text() << (heads.empty() ? "" : "\n" + heads.back());
  ASSERT_FALSE(heads.empty());
  EXPECT_TRUE(heads.back().starts_with("CONNECT 127.0.0.1:" + std::to_string(console->httpsPort) +
                                       " HTTP/1.1\r\n"))
      << heads.back();
}

TEST_F(ProxyEnvTest, ProxyRefusingTheTunnelIsNamedAndNoProxyGoesPastIt) {
  ConnectProxy proxy("Basic b3RybzpvdHJh");  // credentials the URL does not carry
  _putenv_s("ALL_PROXY", ("http://127.0.0.2:" + std::to_string(proxy.port)).c_str());
  auto refused = enroll();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(NetError)) << refused.error().text();
  EXPECT_NE(refused.error().text().find("proxy 127.0.0.2:" + std::to_string(proxy.port)),
            std::string::npos)
      << refused.error().text();
  const auto seen = proxy.heads().size();
  EXPECT_GE(seen, 1u);

  _putenv_s("NO_PROXY", "localhost,127.0.0.0/8");
  auto direct = enroll();
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(proxy.heads().size(), seen);
}

}  // namespace
}  // namespace tolvo::agent
