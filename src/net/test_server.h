// Test fixtures only (linked into the package's tests): a self-signed certificate made with
// OpenSSL, a TLS server on 127.0.0.1 speaking HTTP and WebSocket through Beast, and an HTTP
// CONNECT proxy. Servers use blocking calls on one thread per connection; stop() unblocks them by
// shutting their sockets down.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_handle.h"
#include "net/dialer.h"

namespace tolvo::net::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct TestCert {
  std::string certPem;
  std::string keyPem;
  std::string certFile;  // the certificate written to a temporary file (for DialOptions::caFile)
};

// A self-signed certificate valid for the given subject alternative names, for example
// "IP:127.0.0.1,IP:::1,DNS:localhost".
TestCert makeTestCert(const std::string& altNames = "IP:127.0.0.1,IP:::1,DNS:localhost");

// Accepts TCP connections on 127.0.0.1 (or ::1) and hands each to `onConnection` on its own
// thread.
class TcpServer {
 public:
  using Handler = std::function<void(tcp::socket&)>;
  explicit TcpServer(Handler onConnection, const std::string& address = "127.0.0.1");
  ~TcpServer();
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  // Unblocks every connection thread and joins them. Idempotent.
  void stop();
  // Blocks a connection thread until stop() (for connections held open without reading).
  void waitStop();

 private:
  void acceptLoop();
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;           // guarded by mu_
  std::set<int> live_;              // guarded by mu_: fds to shut down at stop
  std::vector<std::thread> conns_;  // guarded by mu_
  std::thread acceptThread_;
};

using TlsSocket = ssl::stream<tcp::socket>;
using ServerWs = websocket::stream<TlsSocket&>;
using HttpRequest = http::request<http::string_body>;

// HTTPS and WSS on 127.0.0.1 with a given certificate.
class TlsServer {
 public:
  // Writes the answer to `req` on `stream` (stall, trickle, whatever the test needs).
  using HttpHandler = std::function<void(const HttpRequest& req, TlsSocket& stream)>;
  // Runs an accepted WebSocket until it returns; `target` is the upgrade request's target.
  using WsHandler = std::function<void(ServerWs& ws, const HttpRequest& upgrade)>;

  struct Options {
    int maxTlsVersion = 0;  // e.g. TLS1_1_VERSION to refuse modern clients; 0 = no cap
    // When set the server never speaks TLS: it accepts and waits (handshake time-out tests).
    bool silent = false;
    std::string address = "127.0.0.1";  // "::1" for IPv6
  };

  TlsServer(const TestCert& cert, HttpHandler http, WsHandler ws = nullptr);
  TlsServer(const TestCert& cert, HttpHandler http, WsHandler ws, Options options);
  std::uint16_t port() const { return tcp_.port(); }
  int accepted() const { return tcp_.accepted(); }
  void stop() { tcp_.stop(); }
  void waitStop() { tcp_.waitStop(); }

 private:
  void serve(tcp::socket& socket);
  ssl::context ctx_;
  HttpHandler http_;
  WsHandler ws_;
  Options options_;
  TcpServer tcp_;  // last: its threads use the members above
};

// Writes a complete answer with the standard reason phrase.
void reply(TlsSocket& stream, http::status status, const std::string& body,
           const std::string& contentType = "text/plain");

// HTTP CONNECT proxy: opens the tunnel to the requested host:port, or answers `refuseStatus`.
class ConnectProxy {
 public:
  explicit ConnectProxy(int refuseStatus = 0);
  std::uint16_t port() const { return tcp_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  int tunnels() const { return tunnels_; }
  std::vector<std::string> targets() const;
  std::string lastAuthorization() const;
  void stop() { tcp_.stop(); }

 private:
  void serve(tcp::socket& socket);
  int refuseStatus_;
  std::atomic<int> tunnels_{0};
  mutable std::mutex mu_;
  std::vector<std::string> targets_;  // guarded by mu_
  std::string authorization_;         // guarded by mu_
  TcpServer tcp_;
};

// A port on 127.0.0.1 that refuses connections for as long as this object lives (bound, not
// listening, so nothing else can take it).
class RefusedPort {
 public:
  RefusedPort();
  std::uint16_t port() const { return port_; }

 private:
  base::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// Options for a server on 127.0.0.1 trusting `cert`, with the environment's proxy variables
// ignored (a test that wants a proxy sets DialOptions::proxy itself).
inline DialOptions localOptions(const TestCert& cert, std::vector<std::uint16_t> ports) {
  DialOptions o;
  o.host = "127.0.0.1";
  o.ports = std::move(ports);
  o.caFile = cert.certFile;
  o.proxy = ProxySettings{};
  return o;
}

// The one certificate most tests share (made once per test program).
const TestCert& sharedCert();

}  // namespace tolvo::net::testing
