// What the console link needs from the network layer: an HTTPS client and a WebSocket
// connection, behind a small interface so that the protocol code does not depend on how the
// bytes travel. link_net.cpp implements it over net/ (Boost.Beast and OpenSSL).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tolvo::agent {

// Every call to the console server: the rule for the URL in front of each path.
//   443 -> https://server; other ports -> https://server:port, or https://[server]:port when
//   the server is an IPv6 literal (contains a colon).
std::string baseURL(std::string_view server, int port);
// The same with "wss" in place of "https".
std::string wsBaseURL(std::string_view server, int port);

struct ClientLimits {
  std::chrono::milliseconds connect{6000};
  std::chrono::milliseconds handshake{8000};
  std::chrono::milliseconds overall{25000};
};

// Connection parameters shared by every call.
struct LinkOptions {
  bool insecure = false;
  // PEM certificates trusted in addition to the system store (tests trust their own console).
  std::string extraCaPem;
  ClientLimits limits;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// An HTTP answer whose status line and headers have arrived; the body is read on demand and
// closed when the object goes away.
class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  virtual int status() const = 0;
  virtual std::string reason() const = 0;
  // "403 Forbidden": code and reason phrase.
  std::string statusLine() const;
  // The next piece of the body into `buf`; 0 at its end.
  virtual base::Result<std::size_t> read(std::span<char> buf) = 0;
};

// The whole body, or an error when it passes `max` bytes or the read fails.
base::Result<std::string> readAll(HttpResponse& resp, std::size_t max);

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request; an error here means no HTTP answer came (connection, TLS, time-out).
  virtual base::Result<std::unique_ptr<HttpResponse>> request(std::stop_token stop,
                                                              const HttpRequest& req) = 0;
};

// How a read ended when the peer closed the connection with a close frame.
struct CloseInfo {
  int code = 0;
  std::string reason;
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;
  virtual void setReadLimit(std::size_t bytes) = 0;
  // One text message, with a write time limit; safe to call from several threads.
  virtual base::Status send(std::string_view text, std::chrono::milliseconds limit) = 0;
  // The next message; ends with an error when the connection fails, closes or `stop` fires.
  virtual base::Result<std::string> read(std::stop_token stop) = 0;
  // The close frame of the peer, once read() has failed because of it.
  virtual std::optional<CloseInfo> peerClose() const = 0;
  // A ping and its pong within `limit`.
  virtual base::Status ping(std::chrono::milliseconds limit) = 0;
  // Closing handshake with a code and reason.
  virtual base::Status close(int code, std::string_view reason) = 0;
  // Drops the connection at once; a pending read() ends.
  virtual void abort() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::unique_ptr<HttpClient> http(const LinkOptions& options) = 0;
  virtual base::Result<std::shared_ptr<WsConnection>> dialWebSocket(
      std::stop_token stop, std::string_view url, const LinkOptions& options,
      std::chrono::milliseconds limit) = 0;
};

// The transport over the real network stack.
std::shared_ptr<Transport> netTransport();

}  // namespace tolvo::agent
