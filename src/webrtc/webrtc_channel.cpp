// A data channel over libwebrtc's: callbacks forwarded from the signalling thread, events kept
// until their handler is set, sends checked so that the engine never closes a channel on us.
#include <api/data_channel_interface.h>
#include <rtc_base/copy_on_write_buffer.h>

#include <fmt/format.h>

#include "webrtc/webrtc_internal.h"

namespace tolvo::net::engine {

namespace {

ChannelState fromEngine(webrtc::DataChannelInterface::DataState s) {
  switch (s) {
    case webrtc::DataChannelInterface::kConnecting:
      return ChannelState::Connecting;
    case webrtc::DataChannelInterface::kOpen:
      return ChannelState::Open;
    case webrtc::DataChannelInterface::kClosing:
      return ChannelState::Closing;
    case webrtc::DataChannelInterface::kClosed:
      return ChannelState::Closed;
  }
  return ChannelState::Closed;
}

}  // namespace

std::shared_ptr<Channel> Channel::wrap(rtc::scoped_refptr<webrtc::DataChannelInterface> dc,
                                       rtc::Thread* signaling, std::weak_ptr<Peer> peer,
                                       std::shared_ptr<void> keepEngine) {
  std::shared_ptr<Channel> ch(
      new Channel(std::move(dc), signaling, std::move(peer), std::move(keepEngine)));
  // Registering, catching up with the current state and joining the connection's live channels
  // happen in one step on the signalling thread, so an open or close that raced the creation is
  // neither missed nor followed by a channel kept forever.
  runOn(signaling, [&] {
    ch->dc_->RegisterObserver(ch.get());
    ch->OnStateChange();
    if (!ch->closeSeen_) {
      if (auto p = ch->peer_.lock()) p->keep(ch);
    }
  });
  return ch;
}

Channel::Channel(rtc::scoped_refptr<webrtc::DataChannelInterface> dc, rtc::Thread* signaling,
                 std::weak_ptr<Peer> peer, std::shared_ptr<void> keepEngine)
    : keepEngine_(std::move(keepEngine)),
      dc_(std::move(dc)),
      signaling_(signaling),
      peer_(std::move(peer)),
      label_(dc_->label()) {}

Channel::~Channel() {
  // After this returns the engine calls nothing of ours (it runs on the signalling thread).
  dc_->UnregisterObserver();
}

std::string Channel::label() const {
  return label_;
}

ChannelState Channel::state() const {
  return fromEngine(dc_->state());
}

std::uint64_t Channel::bufferedAmount() const {
  return dc_->buffered_amount();
}

void Channel::setBufferedAmountLowThreshold(std::uint64_t bytes) {
  lowThreshold_ = bytes;
}

template <typename T>
void Channel::setSlot(EventSlot<T>& slot, std::function<void(T)> f) {
  if (!slot.set(std::move(f))) return;
  signaling_->PostTask([weak = weak_from_this(), &slot] {
    // The slot is a member: touch it only while the channel lives.
    if (auto self = weak.lock()) slot.drain();
  });
}

void Channel::onOpen(std::function<void()> f) {
  setSlot<std::monostate>(
      open_, f ? std::function<void(std::monostate)>([f = std::move(f)](std::monostate) { f(); })
               : nullptr);
}

void Channel::onClose(std::function<void()> f) {
  setSlot<std::monostate>(
      close_, f ? std::function<void(std::monostate)>([f = std::move(f)](std::monostate) { f(); })
                : nullptr);
}

void Channel::onBufferedAmountLow(std::function<void()> f) {
  setSlot<std::monostate>(
      low_, f ? std::function<void(std::monostate)>([f = std::move(f)](std::monostate) { f(); })
              : nullptr);
}

void Channel::onMessage(std::function<void(ChannelMessage)> f) {
  setSlot<ChannelMessage>(message_, std::move(f));
}

void Channel::close() {
  dc_->Close();
}

base::Status Channel::sendText(std::string_view text) {
  return send(text.data(), text.size(), false);
}

base::Status Channel::sendBinary(std::span<const std::uint8_t> bytes) {
  return send(reinterpret_cast<const char*>(bytes.data()), bytes.size(), true);
}

base::Status Channel::send(const char* data, std::size_t size, bool binary) {
  // libwebrtc closes the channel when a message is larger than the peer accepts or when its
  // send queue overflows; refuse those here instead, so the caller keeps the channel.
  std::size_t maxMessage = 0;
  if (auto peer = peer_.lock()) maxMessage = peer->maxMessageSize();
  webrtc::DataBuffer buffer(rtc::CopyOnWriteBuffer(data, size), binary);
  return runOn(signaling_, [&]() -> base::Status {
    if (dc_->state() != webrtc::DataChannelInterface::kOpen) {
      return base::fail(fmt::format("el canal «{}» no está abierto", label_));
    }
    if (maxMessage > 0 && size > maxMessage) {
      return base::fail(fmt::format("el mensaje de {} bytes supera el máximo del canal ({} bytes)",
                                    size, maxMessage));
    }
    if (dc_->buffered_amount() + size > webrtc::DataChannelInterface::MaxSendQueueSize()) {
      return base::fail(fmt::format("la cola de envío del canal «{}» está llena", label_));
    }
    if (!dc_->Send(buffer)) {
      return base::fail(fmt::format("no se pudo enviar por el canal «{}»", label_));
    }
    return base::ok();
  });
}

void Channel::OnStateChange() {
  CallbackGuard guard(weak_from_this().lock(), signaling_);
  auto s = dc_->state();
  if (s == webrtc::DataChannelInterface::kOpen && !openSeen_) {
    openSeen_ = true;
    open_.emit({});
  }
  if (s == webrtc::DataChannelInterface::kClosed && !closeSeen_) {
    closeSeen_ = true;
    // Whatever waits for a handler that is already set goes out before the close.
    open_.drain();
    message_.drain();
    const bool delivered = close_.emit({});
    // Nothing more can happen on this channel: let go of what the handlers captured (they often
    // hold the channel itself). Events still waiting for a handler stay kept.
    open_.reset();
    low_.reset();
    message_.reset();
    if (delivered) close_.reset();
    if (auto peer = peer_.lock()) peer->release(this);
  }
}

void Channel::OnMessage(const webrtc::DataBuffer& buffer) {
  CallbackGuard guard(weak_from_this().lock(), signaling_);
  ChannelMessage m;
  m.binary = buffer.binary;
  m.data.assign(buffer.data.data<char>(), buffer.data.size());
  message_.emit(std::move(m));
}

void Channel::OnBufferedAmountChange(uint64_t sent) {
  CallbackGuard guard(weak_from_this().lock(), signaling_);
  // `sent` bytes just left the queue: the amount crossed the threshold when it was above it
  // before and is at or below it now.
  const std::uint64_t now = dc_->buffered_amount();
  const std::uint64_t threshold = lowThreshold_;
  if (now <= threshold && now + sent > threshold) low_.emit({});
}

}  // namespace tolvo::net::engine
