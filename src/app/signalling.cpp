// The signalling channel: dialling over the port list, the reader thread, reconnection and the
// handling of every message the console server sends.
#include "app/session.h"

namespace tolvo::app {

using namespace std::chrono_literals;

namespace {
constexpr std::uint64_t kReadLimit = 262144;
constexpr auto kReconnectFor = 150s;
}  // namespace

base::Status SignalConn::send(const base::Json& v) {
  return sendText(base::dumpJson(v));
}

base::Status SignalConn::sendText(std::string_view text) {
  std::lock_guard lock(mu_);
  return c_->writeText(text);
}

// ---- decoding -----------------------------------------------------------------------------

base::Result<std::vector<net::IceServer>> decodeIceServers(const std::vector<base::Json>& list) {
  std::vector<net::IceServer> out;
  for (const auto& j : list) {
    net::IceServer s;
    base::JsonReader r(j);
    // `urls` may be one text as well as a list (both forms are valid RTCIceServer members).
    if (const auto* u = r.member("urls"); u && u->is_string()) {
      s.urls.push_back(u->get<std::string>());
    } else {
      r.read("urls", s.urls);
    }
    r.read("username", s.username).read("credential", s.credential);
    if (!r.ok()) return std::unexpected(r.error());
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<SignalMsg> decodeSignal(std::string_view text) {
  return base::decodeJson<SignalMsg>(text, [](base::JsonReader& r, SignalMsg& m) {
    std::vector<base::Json> ice;
    r.read("type", m.type)
        .read("peerPresent", m.peerPresent)
        .read("error", m.error)
        .read("iceServers", ice)
        .read("reason", m.reason)
        .read("token", m.token)
        .read("techName", m.techName)
        .read("viewOnly", m.viewOnly);
    if (!r.ok()) return;
    auto servers = decodeIceServers(ice);
    if (!servers) return r.setError(servers.error());
    m.iceServers = std::move(*servers);
    if (const auto* sdp = r.member("sdp"); sdp && !sdp->is_null()) {
      if (!sdp->is_object()) return r.setError(base::Error("sdp no es un objeto"));
      base::JsonReader sr(*sdp);
      net::SessionDescription d;
      sr.read("type", d.type).read("sdp", d.sdp);
      if (!sr.ok()) return r.setError(sr.error());
      m.sdp = std::move(d);
    }
    if (const auto* c = r.member("candidate"); c && !c->is_null()) {
      if (!c->is_object()) return r.setError(base::Error("candidate no es un objeto"));
      m.candidate = *c;
    }
  });
}

// ---- connection ---------------------------------------------------------------------------

base::Result<SignalPtr> Link::dial() {
  std::vector<std::uint16_t> ports{port.load()};
  for (int p : session.cfg.Ports) ports.push_back(static_cast<std::uint16_t>(p));
  std::optional<base::Error> last;
  for (auto p : ports) {
    if (wait_.stopped()) return base::fail(net::kCancelled);
    // The end of the session interrupts the dial, but does not cut a connection once made: an
    // additional technician's goodbye still goes out on it. The reader closes it with the link.
    base::Cancel dialling(wait_.token());
    auto ws = session.env.dial(session.http, p, dialling.token());
    if (!ws) {
      last = ws.error();
      continue;
    }
    (*ws)->setReadLimit(kReadLimit);
    auto conn = std::make_shared<SignalConn>(std::move(*ws), p);
    auto st = conn->send({{"type", "auth"}, {"token", token}});
    if (!st) {
      conn->socket().closeNow();
      last = st.error();
      continue;
    }
    port = p;
    return conn;
  }
  return std::unexpected(last.value_or(base::Error("no hay puertos de señalización")));
}

void Link::startReader(SignalPtr s) {
  std::weak_ptr<Link> weak = weak_from_this();
  // The reader follows this link only, not the session's end: an additional technician still
  // says goodbye on his connection after the session has ended.
  auto st = cancel_.token();
  (void)tasks_.spawn([weak, s, st](std::stop_token own) {
    // Ending the link (or this task) drops the connection, which ends the read below.
    std::stop_callback onCancel(st, [s] { s->socket().closeNow(); });
    std::stop_callback onOwn(own, [s] { s->socket().closeNow(); });
    while (true) {
      auto m = s->socket().read();
      auto l = weak.lock();
      if (!l) return;
      if (!m) {
        Event e{.kind = kSignalLost, .src = s};
        if (auto pc = s->socket().peerClose();
            pc && pc->reason.find("sustituido") != std::string::npos) {
          e.msg = "replaced";
        }
        (void)l->post(std::move(e));
        return;
      }
      if (!l->post(Event{.kind = kSignalMessage, .data = std::move(*m)})) return;
    }
  });
}

bool Link::reconnect() {
  setStatus("Reconectando con el servidor de soporte…");
  auto& clock = *session.env.clock;
  const auto start = clock.now();
  for (int attempt = 0; clock.now() - start < kReconnectFor; ++attempt) {
    if (!clock.sleep(attempt < 10 ? 500ms : 3s, wait_.token())) return false;
    if (clock.now() - start >= kReconnectFor) break;
    auto s = dial();
    if (!s) continue;
    setSig(*s);
    startReader(*s);
    log->info("señalización reconectada");
    return true;
  }
  return false;
}

void Link::setSig(SignalPtr s) {
  std::lock_guard lock(sigMu_);
  sig_ = std::move(s);
}

SignalPtr Link::currentSig() {
  std::lock_guard lock(sigMu_);
  return sig_;
}

// ---- sending ------------------------------------------------------------------------------

void Link::sendSignal(const base::Json& v) {
  auto s = currentSig();
  if (!s) return;
  if (auto st = s->send(v); !st) log->warn("señalización", {{"err", st.error()}});
}

void Link::sendSignalAsync(base::Json v) {
  auto s = currentSig();
  if (!s) return;
  std::call_once(outboxOnce_, [this] {
    (void)tasks_.spawn([this](std::stop_token own) {
      while (auto item = outbox_.pop(own)) {
        if (auto st = item->first->sendText(item->second); !st) {
          log->warn("señalización", {{"err", st.error()}});
        }
      }
    });
  });
  // Never blocks the caller (an engine thread): past 1024 queued messages the link is gone anyway.
  (void)outbox_.tryPost({std::move(s), base::dumpJson(v)});
}

void Link::audit(const std::string& action, const std::string& detail) {
  sendSignalAsync({{"type", "audit"}, {"action", action}, {"detail", detail}});
}

// ---- receiving ----------------------------------------------------------------------------

std::optional<Outcome> Link::onSignal(const std::string& bytes) {
  auto decoded = decodeSignal(bytes);
  if (!decoded) return std::nullopt;
  const SignalMsg& m = *decoded;
  if (m.type == "welcome") {
    if (!m.iceServers.empty()) ice = m.iceServers;
    viewOnly = m.viewOnly;
    if (!m.techName.empty()) setTechName(m.techName);
    techPresent = m.peerPresent;
    if (!techPresent) {
      setStatus("Esperando a que " + techName() + " se conecte…");
    } else if (!peer) {
      startPeer();
    }
  } else if (m.type == "answer") {
    if (peer && m.sdp) {
      if (auto st = peer->pc->setRemoteDescription(*m.sdp); !st) {
        log->error("answer", {{"err", st.error()}});
      }
    }
  } else if (m.type == "ice") {
    if (peer && m.candidate) {
      auto c = net::candidateFromJson(*m.candidate);
      if (!c) {
        log->warn("ice", {{"err", c.error()}});
      } else {
        peer->diag.addRemote(c->candidate);
        if (auto st = peer->pc->addRemoteCandidate(*c); !st) {
          log->warn("ice", {{"err", st.error()}});
        }
      }
    }
  } else if (m.type == "peer-joined") {
    techPresent = true;
    restartPeer();
  } else if (m.type == "peer-left") {
    techPresent = false;
    closePeer();
    setStatus(techName() + " se ha desconectado. Esperando a que vuelva…");
  } else if (m.type == "tech-changed") {
    const std::string old = techName();
    if (!m.techName.empty() && m.techName != old) {
      log->info("sesión transferida", {{"de", old}, {"a", m.techName}});
      setTechName(m.techName);
      setStatus(old + " ha pasado tu sesión a " + m.techName + " (Quesna). Espera un momento…");
      ui->chat("Quesna", old + " ha pasado tu sesión de soporte a " + m.techName +
                             ", que te atenderá a partir de ahora.");
    }
  } else if (m.type == "extra-tech") {
    if (main && !m.token.empty()) {
      session.startExtra(m.token, m.techName, m.viewOnly,
                         Session::MainView{techName(), ice, port.load()});
    }
  } else if (m.type == "error") {
    log->warn("servidor", {{"err", m.error}});
    if (m.error == "token no válido") return Outcome::said("La sesión ya no es válida.");
  } else if (m.type == "bye") {
    return Outcome::said(main ? std::string("El técnico ha terminado la sesión.")
                              : techName() + " ha salido de la sesión.");
  }
  return std::nullopt;
}

}  // namespace tolvo::app
