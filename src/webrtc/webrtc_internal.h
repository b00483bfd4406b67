// Engine-side declarations shared by the webrtc_*.cpp files. Includes libwebrtc: only those
// files may include this header.
#pragma once

#include <api/data_channel_interface.h>
#include <api/ice_transport_interface.h>
#include <api/peer_connection_interface.h>
#include <api/transport/sctp_transport_factory_interface.h>
#include <p2p/base/ice_controller_factory_interface.h>
#include <rtc_base/thread.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "webrtc/event_slot.h"
#include "webrtc/webrtc.h"

namespace tolvo::net::engine {

// The SCTP transports with our receive window and checksum settings (webrtc_sctp.cpp).
std::unique_ptr<webrtc::SctpTransportFactoryInterface> makeSctpFactory(rtc::Thread* network,
                                                                       const RtcSettings& s);

// ICE controllers that hold relayed pairs back for a while (webrtc_relay_wait.cpp); the factory
// must outlive every transport made with it.
std::unique_ptr<cricket::IceControllerFactoryInterface> makeRelayWaitControllers(
    std::chrono::milliseconds minWait);
std::unique_ptr<webrtc::IceTransportFactory> makeIceTransportFactory(
    cricket::IceControllerFactoryInterface* controllers);

class Peer;

// Held across an engine callback: keeps our object alive until the callback returns, and when it
// turns out to be the last reference, lets go of it in a task of its own, because destroying a
// peer or channel inside libwebrtc's own call stack would pull the engine's objects from under it.
class CallbackGuard {
 public:
  CallbackGuard(std::shared_ptr<void> self, rtc::Thread* thread)
      : self_(std::move(self)), thread_(thread) {}
  CallbackGuard(const CallbackGuard&) = delete;
  CallbackGuard& operator=(const CallbackGuard&) = delete;
  ~CallbackGuard() {
    if (self_ && self_.use_count() == 1) thread_->PostTask([last = std::move(self_)] {});
  }

 private:
  std::shared_ptr<void> self_;
  rtc::Thread* thread_;
};

// Runs f on `thread` and waits for it; inline when already there (libwebrtc's own blocking call
// refuses a call to the current thread).
template <typename F>
auto runOn(rtc::Thread* thread, F&& f) -> decltype(f()) {
  if (thread->IsCurrent()) return f();
  return thread->BlockingCall(std::forward<F>(f));
}

// One data channel. Observer callbacks arrive on the signalling thread.
class Channel final : public DataChannel,
                      public webrtc::DataChannelObserver,
                      public std::enable_shared_from_this<Channel> {
 public:
  static std::shared_ptr<Channel> wrap(rtc::scoped_refptr<webrtc::DataChannelInterface> dc,
                                       rtc::Thread* signaling, std::weak_ptr<Peer> peer,
                                       std::shared_ptr<void> keepEngine);
  ~Channel() override;

  std::string label() const override;
  ChannelState state() const override;
  base::Status sendText(std::string_view text) override;
  base::Status sendBinary(std::span<const std::uint8_t> bytes) override;
  std::uint64_t bufferedAmount() const override;
  void setBufferedAmountLowThreshold(std::uint64_t bytes) override;
  void onOpen(std::function<void()> f) override;
  void onMessage(std::function<void(ChannelMessage)> f) override;
  void onClose(std::function<void()> f) override;
  void onBufferedAmountLow(std::function<void()> f) override;
  void close() override;

  // webrtc::DataChannelObserver
  void OnStateChange() override;
  void OnMessage(const webrtc::DataBuffer& buffer) override;
  void OnBufferedAmountChange(uint64_t sent) override;

 private:
  Channel(rtc::scoped_refptr<webrtc::DataChannelInterface> dc, rtc::Thread* signaling,
          std::weak_ptr<Peer> peer, std::shared_ptr<void> keepEngine);
  base::Status send(const char* data, std::size_t size, bool binary);
  template <typename T>
  void setSlot(EventSlot<T>& slot, std::function<void(T)> f);

  std::shared_ptr<void> keepEngine_;  // the threads below outlive this channel
  rtc::scoped_refptr<webrtc::DataChannelInterface> dc_;
  rtc::Thread* signaling_;
  std::weak_ptr<Peer> peer_;
  const std::string label_;
  std::atomic<std::uint64_t> lowThreshold_{0};
  bool openSeen_ = false;   // signalling thread only
  bool closeSeen_ = false;  // signalling thread only
  EventSlot<std::monostate> open_, close_, low_;
  EventSlot<ChannelMessage> message_;
};

// One peer connection; it is its own observer, called on the signalling thread.
class Peer final : public PeerConnection,
                   public webrtc::PeerConnectionObserver,
                   public std::enable_shared_from_this<Peer> {
 public:
  Peer(rtc::Thread* signaling, rtc::Thread* network, std::shared_ptr<void> keepEngine);
  ~Peer() override;
  // Second step of construction: the engine's connection needs the observer first.
  void attach(rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc) { pc_ = std::move(pc); }

  base::Result<DataChannelPtr> createDataChannel(const std::string& label,
                                                 ChannelOptions opts) override;
  void onLocalCandidate(std::function<void(IceCandidate)> f) override;
  void onGatheringDone(std::function<void()> f) override;
  void onStateChange(std::function<void(PeerState)> f) override;
  void onDataChannel(std::function<void(DataChannelPtr)> f) override;
  base::Result<SessionDescription> createOffer() override;
  base::Result<SessionDescription> createAnswer() override;
  base::Status setLocalDescription(const SessionDescription& d) override;
  base::Status setRemoteDescription(const SessionDescription& d) override;
  base::Result<SessionDescription> localDescription() override;
  base::Status addRemoteCandidate(const IceCandidate& c) override;
  base::Result<IceStats> iceStats() override;
  PeerState state() const override { return state_.load(); }
  void close() override;

  // The largest message the remote side accepts; 0 while the SCTP transport is not up.
  std::size_t maxMessageSize();
  // A channel's lifetime: kept from creation until it closes, whoever else holds it.
  void keep(std::shared_ptr<Channel> ch);
  void release(Channel* ch);

  // webrtc::PeerConnectionObserver
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> dc) override;
  void OnNegotiationNeededEvent(uint32_t) override {}
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState) override {}
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState s) override;
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState s) override;
  void OnIceCandidate(const webrtc::IceCandidateInterface* c) override;

 private:
  base::Status notFromCallback() const;
  base::Result<SessionDescription> create(bool offer);
  template <typename T>
  void setSlot(EventSlot<T>& slot, std::function<void(T)> f);

  std::shared_ptr<void> keepEngine_;
  rtc::Thread* signaling_;
  rtc::Thread* network_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
  std::atomic<PeerState> state_{PeerState::New};
  std::atomic<std::size_t> maxMessage_{0};
  std::once_flag closeOnce_;
  std::mutex liveMu_;
  std::map<Channel*, std::shared_ptr<Channel>> live_;  // guarded by liveMu_
  EventSlot<IceCandidate> candidate_;
  EventSlot<std::monostate> gatheringDone_;
  EventSlot<PeerState> stateSlot_;
  EventSlot<DataChannelPtr> channel_;
};

}  // namespace tolvo::net::engine
