// The signalling socket over the net package's WebSocket.
#include "app/app.h"
#include "net/websocket.h"

namespace tolvo::app {

using namespace std::chrono_literals;

namespace {

constexpr auto kDialLimit = 10s;

class WsSignalSocket final : public SignalSocket {
 public:
  explicit WsSignalSocket(std::unique_ptr<net::WebSocket> ws) : ws_(std::move(ws)) {}
  void setReadLimit(std::uint64_t bytes) override { ws_->setReadLimit(bytes); }
  base::Result<std::string> read() override {
    while (true) {
      auto m = ws_->read();
      if (!m) return std::unexpected(m.error());
      if (!m->binary) return std::move(m->data);
      // Binary messages are not part of the signalling protocol.
    }
  }
  base::Status writeText(std::string_view text) override { return ws_->writeText(text, 10s); }
  base::Status close(std::uint16_t code, std::string_view reason) override {
    return ws_->close(code, reason, 2s);
  }
  void closeNow() override { ws_->closeNow(); }
  std::optional<SignalClose> peerClose() const override {
    auto c = ws_->peerClose();
    if (!c) return std::nullopt;
    return SignalClose{c->code, c->reason};
  }

 private:
  std::unique_ptr<net::WebSocket> ws_;
};

}  // namespace

SignalDialer webSocketDialer() {
  return [](const net::DialOptions& http, std::uint16_t port,
            std::stop_token stop) -> base::Result<std::unique_ptr<SignalSocket>> {
    net::DialOptions o = http;
    o.ports = {port};
    o.stop = stop;
    o.overallTimeout = kDialLimit;
    auto ws = net::WebSocket::dial(o, "/api/v1/ws", kDialLimit);
    if (!ws) return std::unexpected(ws.error());
    return std::make_unique<WsSignalSocket>(std::move(*ws));
  };
}

}  // namespace tolvo::app
