// In-memory stand-ins for the facade, for tests of code that uses peer connections and channels
// without an engine or a network. The test drives the remote side and the engine's events by
// hand; events that come before a handler is set are kept, as with the real ones. Handlers run on
// the thread that raises the event.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "webrtc/event_slot.h"
#include "webrtc/webrtc.h"

namespace tolvo::net {

class FakeDataChannel : public DataChannel {
 public:
  explicit FakeDataChannel(std::string label, ChannelOptions opts = {})
      : label_(std::move(label)), options_(opts) {}

  // --- the test's side
  void open() {
    setState(ChannelState::Open);
    open_.emit({});
  }
  void receive(ChannelMessage m) { message_.emit(std::move(m)); }
  void remoteClose() { closeNow(); }
  void setBufferedAmount(std::uint64_t n) {
    std::uint64_t before, threshold;
    {
      std::lock_guard lock(mu_);
      before = buffered_;
      buffered_ = n;
      threshold = threshold_;
    }
    if (before > threshold && n <= threshold) low_.emit({});
  }
  std::vector<ChannelMessage> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  ChannelOptions options() const { return options_; }
  std::uint64_t lowThreshold() const {
    std::lock_guard lock(mu_);
    return threshold_;
  }

  // --- DataChannel
  std::string label() const override { return label_; }
  ChannelState state() const override {
    std::lock_guard lock(mu_);
    return state_;
  }
  base::Status sendText(std::string_view text) override { return send({false, std::string(text)}); }
  base::Status sendBinary(std::span<const std::uint8_t> b) override {
    return send({true, std::string(b.begin(), b.end())});
  }
  std::uint64_t bufferedAmount() const override {
    std::lock_guard lock(mu_);
    return buffered_;
  }
  void setBufferedAmountLowThreshold(std::uint64_t bytes) override {
    std::lock_guard lock(mu_);
    threshold_ = bytes;
  }
  void onOpen(std::function<void()> f) override { set(open_, std::move(f)); }
  void onMessage(std::function<void(ChannelMessage)> f) override {
    if (message_.set(std::move(f))) message_.drain();
  }
  void onClose(std::function<void()> f) override { set(close_, std::move(f)); }
  void onBufferedAmountLow(std::function<void()> f) override { set(low_, std::move(f)); }
  void close() override { closeNow(); }

 private:
  static void set(EventSlot<std::monostate>& slot, std::function<void()> f) {
    if (slot.set(f ? [f = std::move(f)](std::monostate) { f(); }
                   : std::function<void(std::monostate)>())) {
      slot.drain();
    }
  }
  void setState(ChannelState s) {
    std::lock_guard lock(mu_);
    state_ = s;
  }
  void closeNow() {
    {
      std::lock_guard lock(mu_);
      if (state_ == ChannelState::Closed) return;
      state_ = ChannelState::Closed;
    }
    close_.emit({});
  }
  base::Status send(ChannelMessage m) {
    std::lock_guard lock(mu_);
    if (state_ != ChannelState::Open) {
      return base::fail("el canal «" + label_ + "» no está abierto");
    }
    sent_.push_back(std::move(m));
    return base::ok();
  }

  const std::string label_;
  const ChannelOptions options_;
  mutable std::mutex mu_;
  ChannelState state_ = ChannelState::Connecting;  // guarded by mu_
  std::uint64_t buffered_ = 0, threshold_ = 0;     // guarded by mu_
  std::vector<ChannelMessage> sent_;               // guarded by mu_
  EventSlot<std::monostate> open_, close_, low_;
  EventSlot<ChannelMessage> message_;
};

class FakePeerConnection : public PeerConnection {
 public:
  // --- the test's side
  std::shared_ptr<FakeDataChannel> channel(const std::string& label) const {
    std::lock_guard lock(mu_);
    auto it = channels_.find(label);
    return it == channels_.end() ? nullptr : it->second;
  }
  std::size_t channelCount() const {
    std::lock_guard lock(mu_);
    return channels_.size();
  }
  void failChannel(const std::string& label) {
    std::lock_guard lock(mu_);
    failing_.push_back(label);
  }
  void remoteChannel(std::shared_ptr<FakeDataChannel> ch) { incoming_.emit(std::move(ch)); }
  void localCandidate(IceCandidate c) { candidate_.emit(std::move(c)); }
  void gatheringDone() { gathered_.emit({}); }
  void changeState(PeerState s) {
    {
      std::lock_guard lock(mu_);
      state_ = s;
    }
    state_slot_.emit(s);
  }
  std::vector<IceCandidate> remoteCandidates() const {
    std::lock_guard lock(mu_);
    return remote_;
  }
  std::optional<SessionDescription> remoteDescription() const {
    std::lock_guard lock(mu_);
    return remoteDesc_;
  }
  int closeCount() const {
    std::lock_guard lock(mu_);
    return closes_;
  }
  IceStats stats;  // what iceStats() answers

  // --- PeerConnection
  base::Result<DataChannelPtr> createDataChannel(const std::string& label,
                                                 ChannelOptions opts) override {
    std::lock_guard lock(mu_);
    for (const auto& f : failing_) {
      if (f == label) return base::fail("no se pudo crear el canal «" + label + "»");
    }
    auto ch = std::make_shared<FakeDataChannel>(label, opts);
    channels_[label] = ch;
    return ch;
  }
  void onLocalCandidate(std::function<void(IceCandidate)> f) override {
    if (candidate_.set(std::move(f))) candidate_.drain();
  }
  void onGatheringDone(std::function<void()> f) override {
    if (gathered_.set(f ? [f = std::move(f)](std::monostate) { f(); }
                        : std::function<void(std::monostate)>())) {
      gathered_.drain();
    }
  }
  void onStateChange(std::function<void(PeerState)> f) override {
    if (state_slot_.set(std::move(f))) state_slot_.drain();
  }
  void onDataChannel(std::function<void(DataChannelPtr)> f) override {
    if (incoming_.set(std::move(f))) incoming_.drain();
  }
  base::Result<SessionDescription> createOffer() override {
    return SessionDescription{"offer", "v=0\r\n"};
  }
  base::Result<SessionDescription> createAnswer() override {
    return SessionDescription{"answer", "v=0\r\n"};
  }
  base::Status setLocalDescription(const SessionDescription& d) override {
    std::lock_guard lock(mu_);
    localDesc_ = d;
    return base::ok();
  }
  base::Status setRemoteDescription(const SessionDescription& d) override {
    std::lock_guard lock(mu_);
    remoteDesc_ = d;
    return base::ok();
  }
  base::Result<SessionDescription> localDescription() override {
    std::lock_guard lock(mu_);
    if (!localDesc_) return base::fail("todavía no hay descripción local");
    return *localDesc_;
  }
  base::Status addRemoteCandidate(const IceCandidate& c) override {
    std::lock_guard lock(mu_);
    remote_.push_back(c);
    return base::ok();
  }
  base::Result<IceStats> iceStats() override { return stats; }
  PeerState state() const override {
    std::lock_guard lock(mu_);
    return state_;
  }
  void close() override {
    {
      std::lock_guard lock(mu_);
      ++closes_;
      if (state_ == PeerState::Closed) return;
      state_ = PeerState::Closed;
    }
    state_slot_.emit(PeerState::Closed);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<FakeDataChannel>> channels_;  // guarded by mu_
  std::vector<std::string> failing_;                                  // guarded by mu_
  std::vector<IceCandidate> remote_;                                  // guarded by mu_
  std::optional<SessionDescription> localDesc_, remoteDesc_;          // guarded by mu_
  PeerState state_ = PeerState::New;                                  // guarded by mu_
  int closes_ = 0;                                                    // guarded by mu_
  EventSlot<IceCandidate> candidate_;
  EventSlot<std::monostate> gathered_;
  EventSlot<PeerState> state_slot_;
  EventSlot<DataChannelPtr> incoming_;
};

}  // namespace tolvo::net
