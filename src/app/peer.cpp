// The WebRTC peer of one technician: its channels handed to their owners, the hello, trickled
// candidates, and the delayed ICE summary.
#include "app/session.h"

namespace tolvo::app {

using namespace std::chrono_literals;

namespace {
// The feature keys of the hello; each says false unless a present owner says otherwise.
constexpr std::string_view kFeatureKeys[] = {"clip", "quality", "privacy", "files",
                                             "type", "audio",   "tunnel",  "plain"};
}  // namespace

Peer::Peer(Key, Link& l, net::PeerConnectionPtr c)
    : link(l),
      session(l.session),
      pc(std::move(c)),
      done(l.waitToken()),
      local(LocalPriorityLinks{
                .local = l.session.p.local,
                .input = l.session.p.input,
                .stopTyping = [this] { session.typing.stop = true; },
                .hasInput = [this] { return input_ != nullptr; },
                .sendJSON = [this](const base::Json& j) { sendJSON(j); },
                .log = l.log,
            },
            l.session.cfg.LocalWindow),
      typing(TypingLinks{
          .input = l.session.p.input,
          .state = &l.session.typing,
          .send = [this](const base::Json& j) { sendJSON(j); },
          .spawn = [this](std::function<void(std::stop_token)> f) { return spawn(std::move(f)); },
          .clock = l.session.env.clock,
          .log = l.log,
          .injected = [this](const base::Status& st) { injection(st); },
      }) {
  // The stream holds the peer by raw pointer: the peer owns it and outlives its every call.
  stream = std::make_unique<tolvo::stream::PeerStream>(tolvo::stream::StreamLinks{
      .screen = session.screen,
      .sendJSON = [this](const base::Json& j) { sendJSON(j); },
      // Open, not merely made: an economy notice sent before the channel opens would be dropped
      // and, the state being already recorded, never sent again.
      .hasInput = [this] { return input_ && input_->state() == net::ChannelState::Open; },
      .selectedPair =
          [this] {
            auto s = pc->iceStats();
            return s ? s->selectedPair : std::string();
          },
      .plain = session.p.plainDesktop,
      .done = done.token(),
      .log = link.log,
      // Frames are paced by real time even when the engine's clock is a test's scaled one.
      .clock = nullptr,
  });
  audio = std::make_unique<tolvo::audio::PeerAudio>(tolvo::audio::AudioLinks{
      .source = session.p.audio,
      .hasChannel = [this] { return channel("audio") != nullptr; },
      .channelOpen = [this] { return channel("audio")->state() == net::ChannelState::Open; },
      .buffered = [this] { return channel("audio")->bufferedAmount(); },
      .send = [this](std::span<const std::uint8_t> b) { return channel("audio")->sendBinary(b); },
      .sendJSON = [this](const base::Json& j) { sendJSON(j); },
      .spawn =
          [this](std::move_only_function<void(std::stop_token)> f) {
            return spawn(std::move(f));
          },
      .log = link.log,
  });
  wireInput();
  target.audio = [this](bool on) { audio->setAudio(on); };
}

Peer::~Peer() {
  close();
}

std::string Peer::techName() const {
  return link.techName();
}

bool Peer::viewOnly() const {
  return link.viewOnly.load();
}

const base::LoggerPtr& Peer::log() const {
  return link.log;
}

void Peer::touch() {
  act.touch();
}

bool Peer::spawn(std::move_only_function<void(std::stop_token)> f) {
  return link.spawn([self = shared_from_this(), f = std::move(f)](std::stop_token st) mutable {
    base::Cancel both(self->done.token(), st);
    f(both.token());
  });
}

void Peer::close() {
  std::call_once(once_, [this] {
    done.stop();
    // Side features stop on `done` in their own tasks; the plain desktop is handed back here
    // (the wallpaper returns when the last holder lets go); the connection goes last.
    if (stream) stream->setPlain(false);
    session.privState->releasePrivacy(this);
    if (audio) audio->setAudio(false);
    if (pc) pc->close();
  });
}

void Peer::sendJSON(const base::Json& v) {
  if (!input_ || input_->state() != net::ChannelState::Open) return;
  (void)input_->sendText(base::dumpJson(v));
}

void Peer::notice(const std::string& text) {
  if (!input_) return;
  (void)input_->sendText(base::dumpJson(base::Json{{"t", "notice"}, {"msg", text}}));
}

net::DataChannelPtr Peer::channel(std::string_view label) const {
  auto it = channels_.find(label);
  return it == channels_.end() ? nullptr : it->second;
}

base::Json Peer::hello() const {
  const auto& pl = session.p;
  const auto ips = session.env.localIPv4();
  base::Json out{
      {"t", "hello"},
      {"elevated", pl.elevated},
      {"admin", false},
      {"name", session.cfg.ClientName},
      {"host", session.env.hostName()},
      {"ips", base::JsonWriter::listOrNull(ips)},
      {"os", pl.osName},
      {"reboot", session.cfg.Unattended},
      {"safeMode", pl.safeMode},
      {"viewOnly", viewOnly()},
  };
  for (auto k : kFeatureKeys) out[std::string(k)] = false;
  if (owners_) {
    for (const auto& o : *owners_) o->hello(out, *this, channel(o->label()) != nullptr);
  }
  return out;
}

// ---- channels -----------------------------------------------------------------------------

void Peer::createChannels(const ChannelOwners& owners) {
  owners_ = &owners;
  for (const auto& o : owners) {
    if (o->ownsFamily()) continue;
    auto opts = o->create(*this);
    if (!opts) continue;
    const std::string label(o->label());
    auto ch = pc->createDataChannel(label, *opts);
    if (!ch) {
      log()->error("datachannel", {{"label", label}, {"err", ch.error()}});
      continue;
    }
    channels_.emplace(label, *ch);
    if (label == "input") input_ = *ch;
  }
  // Every channel has its owner's handlers before the first event can reach it, so nothing a
  // technician sends waits unread.
  for (const auto& o : owners) {
    if (auto ch = channel(o->label())) attach(o, ch);
  }

  std::weak_ptr<Peer> wp = weak_from_this();
  pc->onDataChannel([wp](net::DataChannelPtr ch) {
    if (auto self = wp.lock()) self->onRemoteChannel(std::move(ch));
  });
  pc->onLocalCandidate([wp](net::IceCandidate c) {
    if (auto self = wp.lock()) self->localCandidate(c);
  });
  pc->onGatheringDone([] {});
  pc->onStateChange([wp](net::PeerState s) {
    auto self = wp.lock();
    if (!self) return;
    self->log()->info("webrtc", {{"estado", std::string(net::stateName(s))}});
    if (s == net::PeerState::Connected) self->iceConnected();
    self->link.postFromEngine(Event{.kind = kPeerState, .state = s, .peer = self});
  });
}

void Peer::attach(const ChannelOwnerPtr& owner, const net::DataChannelPtr& ch) {
  std::weak_ptr<Peer> wp = weak_from_this();
  // The channel's handlers must not keep it (or the peer) alive: the connection holds them.
  std::weak_ptr<net::DataChannel> wch = ch;
  ch->onOpen([wp, wch, owner] {
    auto self = wp.lock();
    auto c = wch.lock();
    if (self && c) owner->opened(*self, c);
  });
  ch->onMessage([wp, wch, owner](net::ChannelMessage m) {
    auto self = wp.lock();
    auto c = wch.lock();
    if (self && c) owner->message(*self, c, std::move(m));
  });
  ch->onClose([wp, wch, owner] {
    auto self = wp.lock();
    auto c = wch.lock();
    if (self && c) owner->closed(*self, c);
  });
}

void Peer::onRemoteChannel(net::DataChannelPtr ch) {
  // The technician opens only channels of a family ("tcp:<port>"); any other is closed unread.
  auto owner = owners_ ? ownerOf(*owners_, ch->label()) : nullptr;
  if (!owner || !owner->ownsFamily()) {
    ch->close();
    return;
  }
  attach(owner, ch);
}

// ---- candidates and the ICE summary -------------------------------------------------------

void Peer::localCandidate(const net::IceCandidate& c) {
  diag.addLocal(c.candidate);
  std::lock_guard lock(candMu_);
  if (!offerSent_) {
    pending_.push_back(c);
    return;
  }
  link.sendSignalAsync({{"type", "ice"}, {"candidate", net::toJson(c)}});
}

void Peer::offerSent() {
  std::lock_guard lock(candMu_);
  offerSent_ = true;
  for (const auto& c : pending_)
    link.sendSignalAsync({{"type", "ice"}, {"candidate", net::toJson(c)}});
  pending_.clear();
}

void Peer::iceConnected() {
  diag.connected();
  auto clock = session.env.clock;
  (void)spawn([this, clock](std::stop_token st) {
    if (!clock->sleep(5s, st)) return;
    auto stats = pc->iceStats();
    net::IceStats s = stats ? *stats : net::IceStats{};
    auto sum = diag.summary(s);
    log()->info("ruta ICE", {{"elegida", sum["sel"].get<std::string>()},
                             {"local", base::dumpJson(sum["local"])},
                             {"remoto", base::dumpJson(sum["remote"])},
                             {"mdns", sum["mdns"].get<int>()},
                             {"parejas", sum["pairs"].get<std::string>()},
                             {"directasOk", sum["directOk"].get<int>()},
                             {"primerRemotoMs", sum["firstRemoteMs"].get<long long>()},
                             {"ultimoRemotoMs", sum["lastRemoteMs"].get<long long>()},
                             {"conectadoMs", sum["connectedMs"].get<long long>()}});
    sendJSON(sum);
  });
}

void Peer::watchLocal() {
  if (!local.enabled()) return;
  auto clock = session.env.clock;
  (void)spawn([this, clock](std::stop_token st) { local.watch(st, *clock); });
}

// ---- the link's side ----------------------------------------------------------------------

void Link::startPeer() {
  session.hadTech = true;
  auto factory = session.rtcFactory();
  if (!factory) return;
  auto pcr = factory->createPeerConnection(ice);
  if (!pcr) {
    log->error("peerconnection", {{"err", pcr.error()}});
    return;
  }
  auto pe = std::make_shared<Peer>(Peer::Key{}, *this, *pcr);
  pe->createChannels(session.owners);

  auto offer = pe->pc->createOffer();
  base::Status st =
      offer ? pe->pc->setLocalDescription(*offer) : base::Status(std::unexpected(offer.error()));
  if (!st) {
    log->error("offer", {{"err", st.error()}});
    pe->close();
    return;
  }
  auto local = pe->pc->localDescription();
  const std::string sdp = local ? local->sdp : offer->sdp;
  peer = pe;
  pe->watchLocal();
  // Economy quality follows the route: relayed pairs are watched every 2 s.
  (void)pe->spawn([raw = pe.get()](std::stop_token st) { raw->stream->watchRelay(st); });
  sendSignal({{"type", "offer"}, {"sdp", {{"type", "offer"}, {"sdp", sdp}}}});
  pe->offerSent();
  setStatus("Conectando con " + techName() + "…");
}

}  // namespace tolvo::app
