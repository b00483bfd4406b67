// Secure WebSocket client (RFC 6455) over the dialler, so the proxy, TLS and time-limit rules of
// dialer.h apply to the opening handshake too.
//
// Threads: every connection owns one I/O thread. `read` is for one reader thread at a time;
// `writeText`, `writeBinary`, `ping`, `close` and `closeNow` may be called from any thread at any
// time; writes are queued and go out whole, one message after the other, in call order.
// Pongs and the peer's close frame are only noticed while a `read` is waiting, which is how the
// agent channel and the signalling channel use it (one reader thread for the connection's life).
//
// Every error returned here is a network-level failure (see dialer.h), except the refusal of the
// upgrade by the server, which carries kUpgradeRefused and the HTTP status line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/dialer.h"
#include "net/http.h"

namespace tolvo::net {

// The peer ended the connection with a close frame; see WebSocket::peerClose for its status.
inline const base::ErrorMarker kPeerClosed{"el servidor ha cerrado la conexión"};
// The server answered the upgrade request with something other than 101.
inline const base::ErrorMarker kUpgradeRefused{"el servidor no acepta la conexión WebSocket"};
// An incoming message was larger than the read limit; the connection has been closed (1009).
inline const base::ErrorMarker kMessageTooBig{"mensaje demasiado grande"};

struct CloseStatus {
  std::uint16_t code = 0;  // 1000 normal closure, 4001 ...
  std::string reason;
};

struct Message {
  bool binary = false;
  std::string data;
};

class WebSocket {
 public:
  // Dials opts.host over opts.ports in order and performs the upgrade for `target` (path and
  // query, for example "/api/v1/agent/ws"). The whole dial of all ports is bounded by `limit`
  // (and by opts.overallTimeout when that is shorter). `headers` are added to the upgrade request.
  // opts.stop bounds the dial and, afterwards, the connection: triggering it acts as closeNow().
  static base::Result<std::unique_ptr<WebSocket>> dial(const DialOptions& opts,
                                                       std::string_view target, Duration limit,
                                                       std::vector<Header> headers = {});
  // Closes at once (no handshake) and joins the I/O thread.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Largest accepted incoming message; a larger one fails the read with kMessageTooBig and the
  // connection is closed (the peer is sent 1009 first). Default 1 MiB; 0 means no limit.
  void setReadLimit(std::uint64_t bytes);

  // Blocks until one whole message arrives. On a close frame from the peer the error carries
  // kPeerClosed and its text names code and reason ("... (4001 equipo no autorizado)"), and
  // peerClose() returns them. A local closeNow() makes a waiting read fail with kCancelled.
  base::Result<Message> read();

  // One whole message, sent within `limit` counted from the call (queueing included). A write
  // that runs out of time closes the connection at once, since half a frame cannot be taken back.
  // A zero limit (here, for ping and for close) means none.
  base::Status writeText(std::string_view text, Duration limit = Duration{10000});
  base::Status writeBinary(std::string_view data, Duration limit = Duration{10000});

  // Sends a ping and waits up to `pongLimit` for a pong (needs a reader, see above). A missing
  // pong is an error carrying kTimeout; the connection is left open for the caller to decide.
  // Where kPingWaitsForPong is false (WinHTTP has no ping of the caller's own), the stack sends
  // keep-alive frames by itself, a dead link fails the pending read once TCP gives up on them,
  // and ping only reports whether the connection still stands.
  base::Status ping(Duration pongLimit = Duration{10000});
  static const bool kPingWaitsForPong;

  // Close handshake with status and reason (reason at most 123 bytes): sends the close frame
  // after the queued writes and waits up to `limit` for the peer's close, then closes the socket.
  base::Status close(std::uint16_t code, std::string_view reason, Duration limit = Duration{5000});

  // Drops the connection without a close handshake. Pending and later calls fail. Idempotent.
  void closeNow();

  // The close status the peer sent, once a read has seen it.
  std::optional<CloseStatus> peerClose() const;

  // The port the connection was made on.
  std::uint16_t port() const;

  struct Impl;

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvo::net
