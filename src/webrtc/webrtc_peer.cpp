// A peer connection over libwebrtc's. The engine answers asynchronously on its signalling
// thread; the public calls wait for those answers on the caller's thread, with a time limit.
#include <api/jsep.h>
#include <api/make_ref_counted.h>
#include <api/set_local_description_observer_interface.h>
#include <api/set_remote_description_observer_interface.h>
#include <api/stats/rtc_stats_collector_callback.h>
#include <api/stats/rtc_stats_report.h>
#include <api/stats/rtcstats_objects.h>

#include <fmt/format.h>

#include <future>
#include <map>

#include "webrtc/webrtc_internal.h"

namespace tolvo::net::engine {

namespace {

constexpr auto kEngineWait = std::chrono::seconds(10);

base::Error engineError(std::string_view what, const webrtc::RTCError& e) {
  return base::Error(fmt::format("{}: {}", what, e.message()));
}

// A one-shot answer from the signalling thread. The observer owns the promise, so an answer that
// comes after the caller gave up lands harmlessly.
template <typename T>
struct Answer {
  std::promise<base::Result<T>> promise;
  std::atomic<bool> done{false};
  void set(base::Result<T> r) {
    if (!done.exchange(true)) promise.set_value(std::move(r));
  }
};

template <typename T>
base::Result<T> await(std::future<base::Result<T>>& f, std::string_view what) {
  if (f.wait_for(kEngineWait) != std::future_status::ready) {
    return base::fail(fmt::format("{}: el motor WebRTC no respondió a tiempo", what));
  }
  return f.get();
}

class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  Answer<SessionDescription> answer;
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    std::unique_ptr<webrtc::SessionDescriptionInterface> owned(desc);
    SessionDescription d;
    d.type = owned->type();
    owned->ToString(&d.sdp);
    answer.set(std::move(d));
  }
  void OnFailure(webrtc::RTCError error) override {
    answer.set(std::unexpected(engineError("no se pudo crear la descripción", error)));
  }
};

class SetLocalObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  Answer<void> answer;
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override {
    if (error.ok()) {
      answer.set(base::ok());
    } else {
      answer.set(std::unexpected(engineError("no se pudo fijar la descripción local", error)));
    }
  }
};

class SetRemoteObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  Answer<void> answer;
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override {
    if (error.ok()) {
      answer.set(base::ok());
    } else {
      answer.set(std::unexpected(engineError("no se pudo fijar la descripción remota", error)));
    }
  }
};

class StatsObserver : public webrtc::RTCStatsCollectorCallback {
 public:
  Answer<IceStats> answer;
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    answer.set(read(*report));
  }

 private:
  static IceStats read(const webrtc::RTCStatsReport& report) {
    std::map<std::string, std::string> types;  // candidate id -> type
    for (const auto* c : report.GetStatsOfType<webrtc::RTCLocalIceCandidateStats>()) {
      if (c->candidate_type.is_defined()) types[c->id()] = *c->candidate_type;
    }
    for (const auto* c : report.GetStatsOfType<webrtc::RTCRemoteIceCandidateStats>()) {
      if (c->candidate_type.is_defined()) types[c->id()] = *c->candidate_type;
    }
    auto typeOf = [&](const webrtc::RTCStatsMember<std::string>& id) -> std::string {
      if (!id.is_defined()) return {};
      auto it = types.find(*id);
      return it == types.end() ? std::string() : it->second;
    };
    IceStats out;
    std::map<std::string, CandidatePair> byId;
    for (const auto* p : report.GetStatsOfType<webrtc::RTCIceCandidatePairStats>()) {
      CandidatePair pair{typeOf(p->local_candidate_id), typeOf(p->remote_candidate_id),
                         p->state.is_defined() ? *p->state : std::string()};
      byId[p->id()] = pair;
      if (!pair.localType.empty() && !pair.remoteType.empty()) out.pairs.push_back(pair);
    }
    for (const auto* t : report.GetStatsOfType<webrtc::RTCTransportStats>()) {
      if (!t->selected_candidate_pair_id.is_defined()) continue;
      auto it = byId.find(*t->selected_candidate_pair_id);
      if (it == byId.end() || it->second.localType.empty() || it->second.remoteType.empty()) {
        continue;
      }
      out.selectedPair = it->second.localType + "/" + it->second.remoteType;
      break;
    }
    return out;
  }
};

PeerState fromEngine(webrtc::PeerConnectionInterface::PeerConnectionState s) {
  using S = webrtc::PeerConnectionInterface::PeerConnectionState;
  switch (s) {
    case S::kNew:
      return PeerState::New;
    case S::kConnecting:
      return PeerState::Connecting;
    case S::kConnected:
      return PeerState::Connected;
    case S::kDisconnected:
      return PeerState::Disconnected;
    case S::kFailed:
      return PeerState::Failed;
    case S::kClosed:
      return PeerState::Closed;
  }
  return PeerState::Closed;
}

base::Result<std::unique_ptr<webrtc::SessionDescriptionInterface>> parse(
    const SessionDescription& d) {
  auto type = webrtc::SdpTypeFromString(d.type);
  if (!type) return base::fail(fmt::format("tipo de descripción SDP no válido: «{}»", d.type));
  webrtc::SdpParseError err;
  auto desc = webrtc::CreateSessionDescription(*type, d.sdp, &err);
  if (!desc) {
    return base::fail(fmt::format("descripción SDP no válida: {} ({})", err.description, err.line));
  }
  return desc;
}

}  // namespace

Peer::Peer(rtc::Thread* signaling, rtc::Thread* network, std::shared_ptr<void> keepEngine)
    : keepEngine_(std::move(keepEngine)), signaling_(signaling), network_(network) {}

Peer::~Peer() {
  close();
}

base::Status Peer::notFromCallback() const {
  // The answers we wait for are delivered on this very thread.
  if (signaling_->IsCurrent()) {
    return base::fail("esta operación WebRTC no puede llamarse desde una devolución de llamada");
  }
  return base::ok();
}

template <typename T>
void Peer::setSlot(EventSlot<T>& slot, std::function<void(T)> f) {
  if (!slot.set(std::move(f))) return;
  signaling_->PostTask([weak = weak_from_this(), &slot] {
    if (auto self = weak.lock()) slot.drain();
  });
}

void Peer::onLocalCandidate(std::function<void(IceCandidate)> f) {
  setSlot<IceCandidate>(candidate_, std::move(f));
}
void Peer::onGatheringDone(std::function<void()> f) {
  setSlot<std::monostate>(gatheringDone_, f ? std::function<void(std::monostate)>(
                                                  [f = std::move(f)](std::monostate) { f(); })
                                            : nullptr);
}
void Peer::onStateChange(std::function<void(PeerState)> f) {
  setSlot<PeerState>(stateSlot_, std::move(f));
}
void Peer::onDataChannel(std::function<void(DataChannelPtr)> f) {
  setSlot<DataChannelPtr>(channel_, std::move(f));
}

base::Result<DataChannelPtr> Peer::createDataChannel(const std::string& label,
                                                     ChannelOptions opts) {
  webrtc::DataChannelInit init;
  init.ordered = opts.ordered;
  if (opts.maxRetransmits) init.maxRetransmits = *opts.maxRetransmits;
  auto r = pc_->CreateDataChannelOrError(label, &init);
  if (!r.ok()) {
    return std::unexpected(
        engineError(fmt::format("no se pudo crear el canal «{}»", label), r.error()));
  }
  return Channel::wrap(r.MoveValue(), signaling_, weak_from_this(), keepEngine_);
}

void Peer::keep(std::shared_ptr<Channel> ch) {
  std::lock_guard lock(liveMu_);
  live_[ch.get()] = std::move(ch);
}

void Peer::release(Channel* ch) {
  std::shared_ptr<Channel> last;
  {
    std::lock_guard lock(liveMu_);
    auto it = live_.find(ch);
    if (it == live_.end()) return;
    last = std::move(it->second);
    live_.erase(it);
  }
  // Called from the channel's own callback: let go of it after that callback has returned.
  signaling_->PostTask([last = std::move(last)] {});
}

base::Result<SessionDescription> Peer::create(bool offer) {
  if (auto st = notFromCallback(); !st) return std::unexpected(st.error());
  auto obs = rtc::make_ref_counted<CreateObserver>();
  auto fut = obs->answer.promise.get_future();
  webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options;
  if (offer) {
    pc_->CreateOffer(obs.get(), options);
  } else {
    pc_->CreateAnswer(obs.get(), options);
  }
  return await(fut, offer ? "oferta" : "respuesta");
}

base::Result<SessionDescription> Peer::createOffer() {
  return create(true);
}
base::Result<SessionDescription> Peer::createAnswer() {
  return create(false);
}

base::Status Peer::setLocalDescription(const SessionDescription& d) {
  if (auto st = notFromCallback(); !st) return st;
  auto desc = parse(d);
  if (!desc) return std::unexpected(desc.error());
  auto obs = rtc::make_ref_counted<SetLocalObserver>();
  auto fut = obs->answer.promise.get_future();
  pc_->SetLocalDescription(std::move(*desc), obs);
  return await(fut, "descripción local");
}

base::Status Peer::setRemoteDescription(const SessionDescription& d) {
  if (auto st = notFromCallback(); !st) return st;
  auto desc = parse(d);
  if (!desc) return std::unexpected(desc.error());
  auto obs = rtc::make_ref_counted<SetRemoteObserver>();
  auto fut = obs->answer.promise.get_future();
  pc_->SetRemoteDescription(std::move(*desc), obs);
  return await(fut, "descripción remota");
}

base::Result<SessionDescription> Peer::localDescription() {
  return runOn(signaling_, [&]() -> base::Result<SessionDescription> {
    const auto* desc = pc_->local_description();
    if (!desc) return base::fail("todavía no hay descripción local");
    SessionDescription d;
    d.type = desc->type();
    desc->ToString(&d.sdp);
    return d;
  });
}

base::Status Peer::addRemoteCandidate(const IceCandidate& c) {
  // An empty candidate is the remote end-of-candidates mark; there is nothing to add.
  if (c.candidate.empty()) return base::ok();
  if (auto st = notFromCallback(); !st) return st;
  webrtc::SdpParseError err;
  std::unique_ptr<webrtc::IceCandidateInterface> cand(
      webrtc::CreateIceCandidate(c.sdpMid, c.sdpMLineIndex, c.candidate, &err));
  if (!cand) {
    return base::fail(fmt::format("candidato ICE no válido: {}", err.description));
  }
  auto answer = std::make_shared<Answer<void>>();
  auto fut = answer->promise.get_future();
  pc_->AddIceCandidate(std::move(cand), [answer](webrtc::RTCError e) {
    if (e.ok()) {
      answer->set(base::ok());
    } else {
      answer->set(std::unexpected(engineError("no se pudo añadir el candidato ICE", e)));
    }
  });
  return await(fut, "candidato ICE");
}

base::Result<IceStats> Peer::iceStats() {
  if (auto st = notFromCallback(); !st) return std::unexpected(st.error());
  auto obs = rtc::make_ref_counted<StatsObserver>();
  auto fut = obs->answer.promise.get_future();
  pc_->GetStats(obs.get());
  return await(fut, "estadísticas ICE");
}

std::size_t Peer::maxMessageSize() {
  if (auto known = maxMessage_.load()) return known;
  auto sctp = pc_->GetSctpTransport();
  if (!sctp) return 0;
  auto info = sctp->Information();
  if (info.state() != webrtc::SctpTransportState::kConnected || !info.MaxMessageSize()) return 0;
  // Fixed by the descriptions for the life of the connection.
  maxMessage_ = static_cast<std::size_t>(*info.MaxMessageSize());
  return maxMessage_;
}

void Peer::close() {
  std::call_once(closeOnce_, [&] {
    if (pc_) pc_->Close();
  });
}

void Peer::OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> dc) {
  CallbackGuard guard(weak_from_this().lock(), signaling_);
  // Wrapped at once so that its messages and its open are kept from the first moment.
  channel_.emit(Channel::wrap(std::move(dc), signaling_, weak_from_this(), keepEngine_));
}

void Peer::OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState s) {
  CallbackGuard guard(weak_from_this().lock(), signaling_);
  state_ = fromEngine(s);
  const bool closed = s == webrtc::PeerConnectionInterface::PeerConnectionState::kClosed;
  if (closed) {
    candidate_.drain();
    gatheringDone_.drain();
    channel_.drain();
    stateSlot_.drain();
  }
  const bool delivered = stateSlot_.emit(fromEngine(s));
  if (closed) {
    // Nothing follows a closed connection: let go of what the handlers captured (often this
    // connection). Events still waiting for a handler stay kept.
    candidate_.reset();
    gatheringDone_.reset();
    channel_.reset();
    if (delivered) stateSlot_.reset();
  }
}

void Peer::OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState s) {
  CallbackGuard guard(weak_from_this().lock(), signaling_);
  if (s == webrtc::PeerConnectionInterface::kIceGatheringComplete) gatheringDone_.emit({});
}

void Peer::OnIceCandidate(const webrtc::IceCandidateInterface* c) {
  CallbackGuard guard(weak_from_this().lock(), signaling_);
  IceCandidate out;
  c->ToString(&out.candidate);
  out.sdpMid = c->sdp_mid();
  out.sdpMLineIndex = c->sdp_mline_index();
  out.usernameFragment = c->candidate().username();
  candidate_.emit(std::move(out));
}

}  // namespace tolvo::net::engine
