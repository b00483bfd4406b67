// The WebRTC peer of one technician: its data channels, the hello, the offer and trickled
// candidates, channels the technician opens, and the delayed ICE summary.
#include <charconv>

#include "app/host_facts.h"
#include "app/session.h"
#include "base/text.h"

namespace tolvo::app {

using namespace std::chrono_literals;

// An engine thread must not wait for room in the queue: when it is full, a task of the App
// waits instead.
void App::postFromEngine(Event e) {
  if (events.tryPost(e)) return;
  auto weak = weak_from_this();
  tasks.spawn([weak, e = std::move(e)](std::stop_token) mutable {
    if (auto app = weak.lock()) app->post(std::move(e));
  });
}

Peer::Peer(App& app, std::stop_token session)
    : a(app),
      done(session),
      local(LocalPriorityLinks{
                .local = app.p.local,
                .input = app.p.input,
                .stopTyping = [this] { a.mainApp().typing.stop = true; },
                .hasInput = [this] { return input != nullptr; },
                .sendJSON = [this](const base::Json& j) { sendJSON(j); },
                .log = app.log,
            },
            app.cfg.LocalWindow),
      typing(TypingLinks{
          .input = app.p.input,
          .state = &app.mainApp().typing,
          .send = [this](const base::Json& j) { sendJSON(j); },
          // Typing tasks keep this peer alive and end when it closes; the App joins them.
          .spawn =
              [this](std::function<void(std::stop_token)> f) {
                return a.tasks.spawn(
                    [self = shared_from_this(), f = std::move(f)](std::stop_token own) {
                      base::Cancel both(self->done.token());
                      std::stop_callback link(own, [&] { both.stop(); });
                      f(both.token());
                    });
              },
          .clock = app.env.clock,
          .log = app.log,
      }) {
  wireInput();
}

Peer::~Peer() {
  close();
}

void Peer::touch() {
  act.touch();
}

void Peer::close() {
  std::call_once(once, [this] {
    done.stop();
    // Remote audio, privacy and file transfers stop on `done` in their own tasks; the plain
    // desktop is handed back here (the wallpaper returns when the last holder lets go); the
    // connection goes last.
    if (stream) stream->setPlain(false);
    if (pc) pc->close();
  });
}

void Peer::sendJSON(const base::Json& v) {
  if (!input || input->state() != net::ChannelState::Open) return;
  (void)input->sendText(base::dumpJson(v));
}

void Peer::notice(const std::string& text) {
  if (!input) return;
  (void)input->sendText(base::dumpJson(base::Json{{"t", "notice"}, {"msg", text}}));
}

base::Json Peer::hello() {
  App& m = a.mainApp();
  const auto& pl = a.p;
  const auto ips = a.env.localIPv4 ? a.env.localIPv4() : systemLocalIPv4();
  return base::Json{
      {"t", "hello"},
      {"elevated", pl.elevated},
      {"admin", false},
      {"name", a.cfg.ClientName},
      {"host", a.env.hostName ? a.env.hostName() : systemHostName()},
      {"ips", base::JsonWriter::listOrNull(ips)},
      {"os", pl.osName},
      {"clip", m.p.clipboard != nullptr},
      {"reboot", m.cfg.Unattended},
      {"safeMode", pl.safeMode},
      {"quality", true},
      {"privacy", m.p.privacy != nullptr},
      {"files", fsdc != nullptr},
      {"type", pl.input && pl.input->typer() != nullptr},
      {"audio", audioDc != nullptr},
      {"tunnel", true},
      {"plain", m.p.plainDesktop != nullptr},
      {"viewOnly", a.viewOnly.load()},
  };
}

void Peer::onChat(const std::string& bytes) {
  auto msg = base::decodeJson<std::pair<std::string, std::string>>(
      bytes,
      [](base::JsonReader& r, auto& out) { r.read("type", out.first).read("text", out.second); });
  if (!msg || msg->first != "chat") return;
  touch();
  a.p.ui->chat(a.tech, base::cutCodePoints(msg->second, 2000));
}

void Peer::localCandidate(const net::IceCandidate& c) {
  diag.addLocal(c.candidate);
  std::lock_guard lock(candMu_);
  if (!offerSent_) {
    pending_.push_back(c);
    return;
  }
  a.sendSignalAsync({{"type", "ice"}, {"candidate", net::toJson(c)}});
}

void Peer::offerSent() {
  std::lock_guard lock(candMu_);
  offerSent_ = true;
  for (const auto& c : pending_)
    a.sendSignalAsync({{"type", "ice"}, {"candidate", net::toJson(c)}});
  pending_.clear();
}

void Peer::iceConnected() {
  diag.connected();
  auto self = shared_from_this();
  auto clock = a.env.clock;
  a.tasks.spawn([self, clock](std::stop_token own) {
    base::Cancel both(self->done.token());
    std::stop_callback link(own, [&] { both.stop(); });
    if (!clock->sleep(5s, both.token())) return;
    auto stats = self->pc->iceStats();
    net::IceStats s = stats ? *stats : net::IceStats{};
    auto sum = self->diag.summary(s);
    self->a.log->info("ruta ICE", {{"elegida", sum["sel"].get<std::string>()},
                                   {"local", base::dumpJson(sum["local"])},
                                   {"remoto", base::dumpJson(sum["remote"])},
                                   {"mdns", sum["mdns"].get<int>()},
                                   {"parejas", sum["pairs"].get<std::string>()},
                                   {"directasOk", sum["directOk"].get<int>()},
                                   {"primerRemotoMs", sum["firstRemoteMs"].get<long long>()},
                                   {"ultimoRemotoMs", sum["lastRemoteMs"].get<long long>()},
                                   {"conectadoMs", sum["connectedMs"].get<long long>()}});
    self->sendJSON(sum);
  });
}

namespace {
// Sends "ERR <reason>" on a tunnel channel and closes it half a second later.
void tunnelFail(App& a, const net::DataChannelPtr& ch, const std::string& reason) {
  (void)ch->sendText("ERR " + reason);
  auto clock = a.env.clock;
  a.tasks.spawn([ch, clock](std::stop_token st) {
    clock->sleep(500ms, st);
    ch->close();
  });
}

std::optional<int> tunnelPort(std::string_view rest) {
  if (rest.empty() || rest.size() > 5) return std::nullopt;
  int port = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  if (ec != std::errc() || ptr != rest.data() + rest.size()) return std::nullopt;
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}
}  // namespace

void Peer::onRemoteChannel(net::DataChannelPtr ch) {
  const std::string label = ch->label();
  if (!label.starts_with("tcp:")) {
    ch->close();
    return;
  }
  std::weak_ptr<Peer> wp = weak_from_this();
  std::weak_ptr<net::DataChannel> wch = ch;
  ch->onOpen([wp, wch, label] {
    auto self = wp.lock();
    auto c = wch.lock();
    if (!self || !c) return;
    App& a = self->a;
    auto port = tunnelPort(std::string_view(label).substr(4));
    if (!port) return tunnelFail(a, c, "puerto no válido");
    if (a.viewOnly)
      return tunnelFail(a, c, "en «Solo ver» no se puede abrir Escritorio remoto ni SSH");
    if (!a.env.tunnel) {
      return tunnelFail(a, c, "este equipo aún no ofrece conexiones a sus puertos");
    }
    auto tunnel = a.env.tunnel;
    a.tasks.spawn([self, c, tunnel, p = *port](std::stop_token) {
      if (auto st = tunnel(self, c, p); !st) tunnelFail(self->a, c, st.error().text());
    });
  });
}

// ---- App side -----------------------------------------------------------------------------

std::shared_ptr<net::RtcFactory> App::rtcFactory() {
  if (parent) return parent->rtcFactory();
  std::lock_guard lock(rtcMu_);
  if (!env.rtc) {
    auto f = net::makeRtcFactory(log);
    if (!f) {
      log->error("peerconnection", {{"err", f.error()}});
      return nullptr;
    }
    env.rtc = *f;
  }
  return env.rtc;
}

void App::startPeer() {
  mainApp().hadTech = true;
  auto factory = rtcFactory();
  if (!factory) return;
  auto pcr = factory->createPeerConnection(ice);
  if (!pcr) {
    log->error("peerconnection", {{"err", pcr.error()}});
    return;
  }
  auto pe = std::make_shared<Peer>(*this, cancel.token());
  pe->pc = *pcr;
  auto make = [&](const std::string& label, net::ChannelOptions o) -> net::DataChannelPtr {
    auto ch = pe->pc->createDataChannel(label, o);
    if (!ch) {
      log->error("datachannel", {{"label", label}, {"err", ch.error()}});
      return nullptr;
    }
    return *ch;
  };
  pe->screen = make("screen", {});
  pe->input = make("input", {});
  pe->chat = make("chat", {});
  pe->files = make("files", {});
  if (p.audio) pe->audioDc = make("audio", {.ordered = false, .maxRetransmits = 0});
  if (p.fileRoots) pe->fsdc = make("fs", {});

  // The stream holds the peer by raw pointer: the peer owns it and outlives its every call.
  Peer* P = pe.get();
  pe->stream = std::make_unique<PeerStream>(StreamLinks{
      .screen = mainApp().screen,
      .sendJSON = [P](const base::Json& j) { P->sendJSON(j); },
      // Open, not merely made: an economy notice sent before the channel opens would be dropped
      // and, the state being already recorded, never sent again.
      .hasInput = [P] { return P->input && P->input->state() == net::ChannelState::Open; },
      .selectedPair =
          [P] {
            auto s = P->pc->iceStats();
            return s ? s->selectedPair : std::string();
          },
      .plain = mainApp().p.plainDesktop,
      .done = pe->done.token(),
      .log = log,
      // Frames are paced by real time even when the engine's clock is a test's scaled one.
      .clock = nullptr,
  });

  std::weak_ptr<App> wa = weak_from_this();
  std::weak_ptr<Peer> wp = pe;
  pe->pc->onDataChannel([wp](net::DataChannelPtr ch) {
    if (auto self = wp.lock()) self->onRemoteChannel(std::move(ch));
  });
  pe->pc->onLocalCandidate([wp](net::IceCandidate c) {
    if (auto self = wp.lock()) self->localCandidate(c);
  });
  pe->pc->onGatheringDone([] {});
  pe->pc->onStateChange([wa, wp](net::PeerState s) {
    auto a = wa.lock();
    auto self = wp.lock();
    if (!a || !self) return;
    a->log->info("webrtc", {{"estado", std::string(net::stateName(s))}});
    if (s == net::PeerState::Connected) self->iceConnected();
    a->postFromEngine(Event{.kind = kPeerState, .state = s, .peer = self});
  });
  if (pe->screen) {
    pe->screen->onOpen([wa, wp] {
      auto a = wa.lock();
      auto self = wp.lock();
      if (!a || !self) return;
      auto stream = a->env.stream;
      a->tasks.spawn([self, stream](std::stop_token own) {
        base::Cancel both(self->done.token());
        std::stop_callback link(own, [&] { both.stop(); });
        stream(self, both.token());
      });
    });
  }
  if (pe->input) {
    pe->input->onOpen([wp] {
      auto self = wp.lock();
      if (!self) return;
      self->sendJSON(self->hello());
      // Clipboard sharing starts here once it lands.
      self->sendJSON(self->stream->monitorsMsg());
    });
    pe->input->onMessage([wp](net::ChannelMessage m) {
      if (auto self = wp.lock(); self && !m.binary) self->onInput(m.data);
    });
  }
  if (pe->fsdc) {
    pe->fsdc->onMessage([wp](net::ChannelMessage m) {
      auto self = wp.lock();
      if (self && self->a.env.fileManager) self->a.env.fileManager(self, m.binary, m.data);
    });
  }
  if (pe->chat) {
    pe->chat->onMessage([wp](net::ChannelMessage m) {
      if (auto self = wp.lock(); self && !m.binary) self->onChat(m.data);
    });
  }
  if (pe->files) {
    pe->files->onMessage([wp](net::ChannelMessage m) {
      auto self = wp.lock();
      if (!self) return;
      self->touch();
      if (self->a.viewOnly || !self->a.env.files) return;
      self->a.env.files(self, m.binary, m.data);
    });
  }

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
  tasks.spawn([self = pe](std::stop_token own) {
    base::Cancel both(self->done.token());
    std::stop_callback link(own, [&] { both.stop(); });
    self->stream->watchRelay(both.token());
  });
  sendSignal({{"type", "offer"}, {"sdp", {{"type", "offer"}, {"sdp", sdp}}}});
  pe->offerSent();
  setStatus("Conectando con " + tech + "…");
}

void App::noticeAll(const std::string& text) {
  // Each App's peer belongs to its own loop: this App's is used directly, the others are asked.
  App& m = mainApp();
  std::vector<App*> all{&m};
  auto extras = m.extraList();
  for (auto& x : extras) all.push_back(x.get());
  for (App* x : all) {
    if (x == this) {
      if (peer) peer->notice(text);
    } else {
      // Never waits on another loop (two full queues posting to each other would both stop).
      x->events.tryPost(Event{.kind = kNotice, .msg = text});
    }
  }
}

void App::sendChat(const std::string& text) {
  const std::string wire = base::dumpJson(base::Json{{"type", "chat"}, {"text", text}});
  // Called from the window's thread: every App's own loop sends on its own peer.
  App& m = mainApp();
  m.post(Event{.kind = kSendChat, .data = wire});
  for (auto& x : m.extraList()) x->post(Event{.kind = kSendChat, .data = wire});
}

void App::recordingNotice(bool on) {
  App& m = mainApp();
  if (on) {
    if (m.rec.exchange(true)) return;
    log->info("el técnico graba la sesión");
    p.ui->chat("Tolvo",
               "Aviso: esta sesión de soporte se está grabando (lo que se ve en tu pantalla), para "
               "el registro y la calidad del servicio de Grupo Quesna. Si no estás de acuerdo, "
               "puedes terminar la sesión.");
    setStatus("● Esta sesión se está grabando");
  } else {
    if (!m.rec.exchange(false)) return;
    log->info("el técnico deja de grabar la sesión");
    setStatus("La grabación de la sesión ha terminado.");
  }
}

}  // namespace tolvo::app
