// The JSON form of trickled candidates and the names of the states; no engine code here.
#include <nlohmann/json.hpp>

#include "webrtc/webrtc.h"

namespace tolvo::net {

// All four members are written even when empty, so a default candidate gives empty strings and not
// missing keys.
nlohmann::json toJson(const IceCandidate& c) {
  return nlohmann::json{{"candidate", c.candidate},
                        {"sdpMid", c.sdpMid},
                        {"sdpMLineIndex", c.sdpMLineIndex},
                        {"usernameFragment", c.usernameFragment}};
}

// Missing members keep their defaults and unknown ones are ignored; a member of the wrong type
// fails the whole candidate.
base::Result<IceCandidate> candidateFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return base::fail("candidato ICE no válido: no es un objeto JSON");
  IceCandidate c;
  // Browsers send null for members they do not know; null reads as absent.
  auto text = [&](const char* key, std::string& out) -> bool {
    // True means that the member is acceptable, not that it was present; out changes just when a
    // string was found.
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("candidate", c.candidate) || !text("sdpMid", c.sdpMid) ||
      !text("usernameFragment", c.usernameFragment)) {
    return base::fail("candidato ICE no válido: un texto no es un texto");
  }
  if (auto it = j.find("sdpMLineIndex"); it != j.end() && !it->is_null()) {
    // Range is checked in long long, before narrowing: 70000 is refused, not truncated. A fraction
    // such as 1.0 is refused too, as it isn't stored as an integer.
    if (!it->is_number_integer() || it->get<long long>() < 0 || it->get<long long>() > 65535) {
      return base::fail("candidato ICE no válido: sdpMLineIndex");
    }
    c.sdpMLineIndex = it->get<int>();
  }
  return c;
}

std::string_view stateName(ChannelState s) {
  switch (s) {
    case ChannelState::Connecting:
      return "connecting";
    case ChannelState::Open:
      return "open";
    case ChannelState::Closing:
      return "closing";
    case ChannelState::Closed:
      return "closed";
  }
  // Reached just by a value outside the enumerators. Without a default case, compilers can warn
  // when a new state has no name.
  return "closed";
}

std::string_view stateName(PeerState s) {
  switch (s) {
    case PeerState::New:
      return "new";
    case PeerState::Connecting:
      return "connecting";
    case PeerState::Connected:
      return "connected";
    case PeerState::Disconnected:
      return "disconnected";
    case PeerState::Failed:
      return "failed";
    case PeerState::Closed:
      return "closed";
  }
  return "closed";
}

}  // namespace tolvo::net
