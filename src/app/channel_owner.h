// The contract between a peer and the features that ride on its data channels. The peer creates
// the channels its owners ask for, hands every channel (also one the technician opens) to the
// owner of its label from the moment it exists, and builds the hello from the owners present.
// A feature slots in by adding its owner to the session's list; the peer does not change.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "webrtc/webrtc.h"

namespace tolvo::app {

class Peer;
struct Env;

class ChannelOwner {
 public:
  virtual ~ChannelOwner() = default;
  // The label it owns. A label ending in ':' owns every channel the technician opens whose label
  // starts with it ("tcp:" for "tcp:3389").
  virtual std::string_view label() const = 0;
  // How the agent creates this channel for `peer`; nullopt: it does not (the technician opens
  // these, or the platform lacks the feature).
  virtual std::optional<net::ChannelOptions> create(const Peer& peer) const {
    (void)peer;
    return net::ChannelOptions{};
  }
  // This feature's keys of the hello; `present` tells whether this peer has the channel.
  virtual void hello(base::Json& out, const Peer& peer, bool present) const {
    (void)out, (void)peer, (void)present;
  }
  // The channel's events, on the WebRTC thread: keep them short (copy, post, spawn a task).
  virtual void opened(Peer& peer, const net::DataChannelPtr& ch) { (void)peer, (void)ch; }
  virtual void message(Peer& peer, const net::DataChannelPtr& ch, net::ChannelMessage m) = 0;
  virtual void closed(Peer& peer, const net::DataChannelPtr& ch) { (void)peer, (void)ch; }

  bool ownsFamily() const { return !label().empty() && label().back() == ':'; }
};
using ChannelOwnerPtr = std::shared_ptr<ChannelOwner>;
using ChannelOwners = std::vector<ChannelOwnerPtr>;

// The owners of this build, in the order their channels are created: "screen", "input", "chat",
// "files", "audio", "fs", and the "tcp:" family.
ChannelOwners builtInOwners(const Env& env);

// The owner of `label` (exact, or the family it starts with); null when there is none.
ChannelOwnerPtr ownerOf(const ChannelOwners& owners, std::string_view label);

}  // namespace tolvo::app
