// HTTPS client over the dialler: one request per connection ("Connection: close"), the whole
// exchange bounded by DialOptions::overallTimeout and the stop token.
//
// `request` returns an error only when no HTTP answer arrived (network failure: every port failed
// to connect, the tunnel or TLS failed, the request could not be written, the status line and
// headers did not arrive in time). Once the status line and headers are in, the result is a
// Response, whatever its status; a failure while reading the body is kept in Response::bodyError.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/dialer.h"

namespace tolvo::net {

struct Header {
  std::string name;
  std::string value;
};

struct Response {
  int status = 0;      // 409
  std::string reason;  // "Conflict" (the standard phrase when the server sent none)
  std::vector<Header> headers;
  std::string body;                      // unused when the body is streamed
  std::uint64_t bodyBytes = 0;           // bytes of body delivered (kept or streamed)
  bool truncated = false;                // the body went past the limit and the rest was not read
  std::optional<base::Error> bodyError;  // the body stopped early (network, time, sink error)
  std::uint16_t port = 0;                // the port that answered

  // "409 Conflict".
  std::string statusLine() const;
  // First header of that name (case-insensitive), empty when absent.
  std::string header(std::string_view name) const;
};

// Streamed body for downloads: chunks go to `onChunk` as they arrive, nothing is buffered.
struct BodyStream {
  // Called once the status line and headers are in. Returning false leaves the body unread (for
  // example when the status is not 200). Missing: the body is always read.
  std::function<bool(const Response& head)> onHead;
  // Each piece of the body in order. An error stops the transfer and becomes Response::bodyError.
  std::function<base::Status(std::string_view chunk)> onChunk;
  // At most this many bytes are delivered; the answer is then marked truncated and the rest is
  // not read.
  std::uint64_t maxBytes = 512ull << 20;
};

struct Request {
  std::string method = "GET";
  std::string target = "/";     // path and query
  std::vector<Header> headers;  // Host, User-Agent, Content-Length and Connection are set here
  std::string body;
  std::string contentType;  // sent when non-empty ("application/json")
  // Buffered body limit: past it the body is cut at this size and marked truncated.
  std::uint64_t maxBody = 1u << 20;
  // When set, the body is streamed instead of buffered (maxBody is then unused).
  const BodyStream* stream = nullptr;
};

// Sends `req` to opts.host over opts.ports (walked in order until one connects), see the error
// rule above. A malformed method, target or header is refused without any traffic. For per-port
// decisions (the console link's "next port on network failure"), pass a single port.
base::Result<Response> request(const DialOptions& opts, const Request& req);

// Header names and values with line breaks (or a colon in the name) are refused before anything
// is sent; `request` and WebSocket::dial check with this.
base::Status checkHeaders(const std::vector<Header>& headers);
// A method or target with a space or line break is refused the same way.
base::Status checkRequestLine(std::string_view method, std::string_view target);

// A JSON request: method, target and an already encoded JSON text, content type application/json.
Request jsonRequest(std::string method, std::string target, std::string jsonBody);

}  // namespace tolvo::net
