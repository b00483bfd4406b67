// A small WebRTC API for data-channel sessions: a factory, peer connections, data channels and
// their callbacks. The engine behind it (libwebrtc) stays in the webrtc_*.cpp files.
//
// Callbacks run on the engine's signalling thread. They must be short: copy, post, return; never
// wait there, and never call the blocking PeerConnection methods from inside one. Events that
// happen before a handler is set are kept and delivered, in order, when it is set.
// Release the factory, connections and channels from your own threads, before main returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace tolvo::net {

struct IceServer {
  std::vector<std::string> urls;  // "stun:host:port", "turn:host:port?transport=udp", ...
  std::string username;
  std::string credential;
};

// One trickled candidate, as the browser's RTCIceCandidate.toJSON() writes it.
struct IceCandidate {
  std::string candidate;  // "candidate:..." (empty: the remote end of candidates)
  std::string sdpMid;
  int sdpMLineIndex = 0;
  std::string usernameFragment;
};
nlohmann::json toJson(const IceCandidate& c);
base::Result<IceCandidate> candidateFromJson(const nlohmann::json& j);

struct SessionDescription {
  std::string type;  // "offer" or "answer"
  std::string sdp;
};

enum class ChannelState { Connecting, Open, Closing, Closed };
enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };
std::string_view stateName(ChannelState s);  // "connecting", "open", ...
std::string_view stateName(PeerState s);     // "new", "connecting", "connected", ...

struct ChannelMessage {
  bool binary = false;
  std::string data;  // text (UTF-8) or bytes
};

// A channel lives until it closes even when nobody holds it (its connection keeps it).
class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual std::string label() const = 0;
  virtual ChannelState state() const = 0;
  virtual base::Status sendText(std::string_view text) = 0;
  virtual base::Status sendBinary(std::span<const std::uint8_t> bytes) = 0;
  virtual std::uint64_t bufferedAmount() const = 0;
  virtual void setBufferedAmountLowThreshold(std::uint64_t bytes) = 0;
  virtual void onOpen(std::function<void()> f) = 0;
  virtual void onMessage(std::function<void(ChannelMessage)> f) = 0;
  virtual void onClose(std::function<void()> f) = 0;
  // Fires when the buffered amount falls to the threshold or below.
  virtual void onBufferedAmountLow(std::function<void()> f) = 0;
  virtual void close() = 0;
};
using DataChannelPtr = std::shared_ptr<DataChannel>;

struct ChannelOptions {
  bool ordered = true;
  std::optional<int> maxRetransmits;  // none: reliable
};

struct CandidatePair {
  std::string localType, remoteType;  // "host", "srflx", "prflx", "relay"
  std::string state;                  // "frozen", "waiting", "in-progress", "failed", "succeeded"
};
struct IceStats {
  std::string selectedPair;  // local type + "/" + remote type; empty while none is selected
  std::vector<CandidatePair> pairs;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  virtual base::Result<DataChannelPtr> createDataChannel(const std::string& label,
                                                         ChannelOptions opts = {}) = 0;
  virtual void onLocalCandidate(std::function<void(IceCandidate)> f) = 0;
  virtual void onGatheringDone(std::function<void()> f) = 0;
  virtual void onStateChange(std::function<void(PeerState)> f) = 0;
  // A channel opened by the remote side; it may still be connecting: send after its on-open.
  virtual void onDataChannel(std::function<void(DataChannelPtr)> f) = 0;

  // These wait for the engine (a few seconds at most); call them from your own threads only.
  virtual base::Result<SessionDescription> createOffer() = 0;
  virtual base::Result<SessionDescription> createAnswer() = 0;
  virtual base::Status setLocalDescription(const SessionDescription& d) = 0;
  virtual base::Status setRemoteDescription(const SessionDescription& d) = 0;
  virtual base::Result<SessionDescription> localDescription() = 0;
  virtual base::Status addRemoteCandidate(const IceCandidate& c) = 0;
  virtual base::Result<IceStats> iceStats() = 0;
  virtual PeerState state() const = 0;
  virtual void close() = 0;  // idempotent; also done by the destructor
};
using PeerConnectionPtr = std::shared_ptr<PeerConnection>;

// Process-wide transport settings.
struct RtcSettings {
  // The window announced to the peer, so the most it keeps in flight toward us: twice the largest
  // message (a message must fit whole). This libwebrtc build checks its queues of chunks in flight
  // and of held fragments on every packet, so each packet costs in proportion to what is in flight.
  // With 8 MiB a fast sender filled the window and our network thread spent itself on those walks:
  // a browser's tunnel upload reached 22 MB/s alone, 41 with this one. The cost: it caps what the
  // technician can send to about 10 MB/s at 50 ms of round trip (what we send is not affected).
  std::size_t sctpReceiveBuffer = 512 * 1024;
  // This engine cannot negotiate zero checksums; on means incoming SCTP checksums are not
  // verified (DTLS already authenticates every packet). See webrtc_sctp.cpp.
  bool sctpZeroChecksum = true;
  std::chrono::milliseconds relayMinWait{5000};  // before a relayed pair may be selected
  // The engine's own warnings in our log ("motor WebRTC"). Costly on a busy stream; also on
  // when TOLVO_WEBRTC_LOG is set in the environment, for diagnosis.
  bool engineLog = false;
};

// Owns the engine's network, worker and signalling threads; peer connections keep it alive.
class RtcFactory {
 public:
  virtual ~RtcFactory() = default;
  virtual base::Result<PeerConnectionPtr> createPeerConnection(
      const std::vector<IceServer>& iceServers) = 0;
};
base::Result<std::shared_ptr<RtcFactory>> makeRtcFactory(base::LoggerPtr log,
                                                         RtcSettings settings = {});

}  // namespace tolvo::net
