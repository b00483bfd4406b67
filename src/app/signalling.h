// One technician's signalling connection and the messages the console server sends on it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/json.h"
#include "webrtc/webrtc.h"

namespace tolvo::app {

// One signalling connection. Writes are serialised by `mu_` so every message leaves whole.
class SignalConn {
 public:
  SignalConn(std::unique_ptr<SignalSocket> c, std::uint16_t port) : c_(std::move(c)), port_(port) {}
  // Encodes `v` and writes it as one text message.
  base::Status send(const base::Json& v);
  base::Status sendText(std::string_view text);
  SignalSocket& socket() { return *c_; }
  std::uint16_t port() const { return port_; }

 private:
  std::mutex mu_;
  std::unique_ptr<SignalSocket> c_;
  std::uint16_t port_;
};
using SignalPtr = std::shared_ptr<SignalConn>;

// Signalling message as received (one record for every type; unknown keys ignored).
struct SignalMsg {
  std::string type;
  bool peerPresent = false;
  std::string error;
  std::vector<net::IceServer> iceServers;
  std::string reason;
  std::optional<net::SessionDescription> sdp;
  std::optional<base::Json> candidate;
  std::string token;
  std::string techName;
  bool viewOnly = false;
};
base::Result<SignalMsg> decodeSignal(std::string_view text);

// The ICE server list of "welcome".
base::Result<std::vector<net::IceServer>> decodeIceServers(const std::vector<base::Json>& list);

}  // namespace tolvo::app
