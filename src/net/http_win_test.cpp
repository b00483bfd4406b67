// Limits of the WinHTTP client against a server that accepts and never speaks: the TLS
// handshake limit, the overall limit over several ports, the stop token, and the refusal of
// malformed requests before any connection. Answers from a real TLS server are tested with the
// dev console (src/agent).
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>
#include <vector>

#include "net/http.h"
#include "net/http_cases_test_util.h"
#include "net/websocket.h"

namespace tolvo::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Accepts on 127.0.0.1 and keeps every connection open without a byte.
class SilentServer {
 public:
  SilentServer() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 16);
    int len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(listener_, &set);
        timeval tv{0, 50000};
        if (select(0, &set, nullptr, nullptr, &tv) <= 0) continue;
        SOCKET c = accept(listener_, nullptr, nullptr);
        if (c == INVALID_SOCKET) continue;
        held_.push_back(c);
        ++accepted_;
      }
    });
  }
  ~SilentServer() {
    thread_.request_stop();
    thread_.join();
    for (SOCKET c : held_) closesocket(c);
    closesocket(listener_);
    WSACleanup();
  }
  int accepted() const { return accepted_; }

  std::uint16_t port = 0;

 private:
  SOCKET listener_ = INVALID_SOCKET;
  std::vector<SOCKET> held_;  // only the accepting thread touches it until it is joined
  std::atomic<int> accepted_{0};
  std::jthread thread_;
};

DialOptions localOptions(std::vector<std::uint16_t> ports) {
  DialOptions o;
  o.host = "127.0.0.1";
  o.ports = std::move(ports);
  o.insecure = true;
  o.proxy = ProxySettings{};
  return o;
}

TEST(WinHttpClient, RefusesMalformedRequestsWithoutTraffic) {
  SilentServer server;
  auto opts = localOptions({server.port});
  ASSERT_NO_FATAL_FAILURE(testing::expectInjectionRefused(opts));
  auto withCaFile = opts;
  withCaFile.caFile = "raices.pem";  // only the system store is trusted here
  EXPECT_FALSE(request(withCaFile, Request{}));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.accepted(), 0);
}

TEST(WinHttpClient, HandshakeAndOverallLimitsBoundTheWalkOverThePorts) {
  SilentServer silent, silent2;
  auto opts = localOptions({silent.port});
  // WinHTTP tells the end of the TCP connect from the end of the handshake by neither: the two
  // limits bound the pair.
  opts.connectTimeout = 300ms;
  opts.handshakeTimeout = 300ms;
  auto start = Clock::now();
  auto resp = request(opts, Request{});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().is(kTimeout)) << resp.error().text();
  EXPECT_TRUE(resp.error().is(std::errc::timed_out));
  EXPECT_LT(Clock::now() - start, 3s);

  opts.ports = {silent.port, silent2.port};
  opts.connectTimeout = 6s;
  opts.handshakeTimeout = 8s;
  opts.overallTimeout = 400ms;
  start = Clock::now();
  auto bounded = request(opts, Request{});
  ASSERT_FALSE(bounded);
  EXPECT_TRUE(bounded.error().is(kTimeout)) << bounded.error().text();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(silent2.accepted(), 0) << "no time was left for the second port";

  start = Clock::now();
  auto ws = WebSocket::dial(localOptions({silent.port}), "/", 400ms);
  ASSERT_FALSE(ws);
  EXPECT_TRUE(ws.error().is(kTimeout)) << ws.error().text();
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(WinHttpClient, StopTokenAbortsTheCall) {
  SilentServer server;
  auto opts = localOptions({server.port});
  ASSERT_NO_FATAL_FAILURE(testing::expectCancelledMidCall(opts));

  // Already stopped: no connection is even attempted.
  const int before = server.accepted();
  auto again = request(opts, Request{});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kCancelled));
  EXPECT_FALSE(WebSocket::dial(opts, "/", 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.accepted(), before);
}

}  // namespace
}  // namespace tolvo::net
