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

base::Result<SignalPtr> App::dialSignal() {
  std::vector<std::uint16_t> ports{port};
  for (int p : cfg.Ports) ports.push_back(static_cast<std::uint16_t>(p));
  std::optional<base::Error> last;
  for (auto p : ports) {
    if (cancel.stopped()) return base::fail(net::kCancelled);
    auto ws = env.dial(http, p, cancel.token());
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

void App::startReader(SignalPtr s) {
  std::weak_ptr<App> weak = weak_from_this();
  auto st = cancel.token();
  tasks.spawn([weak, s, st](std::stop_token own) {
    // Ending the session (or this task) drops the connection, which ends the read below.
    std::stop_callback onCancel(st, [s] { s->socket().closeNow(); });
    std::stop_callback onOwn(own, [s] { s->socket().closeNow(); });
    while (true) {
      auto m = s->socket().read();
      auto a = weak.lock();
      if (!a) return;
      if (!m) {
        Event e{.kind = kSignalLost, .src = s};
        if (auto pc = s->socket().peerClose();
            pc && pc->reason.find("sustituido") != std::string::npos) {
          e.msg = "replaced";
        }
        a->post(std::move(e));
        return;
      }
      if (!a->post(Event{.kind = kSignalMessage, .data = std::move(*m)})) return;
    }
  });
}

bool App::reconnect() {
  setStatus("Reconectando con el servidor de soporte…");
  const auto start = env.clock->now();
  for (int attempt = 0; env.clock->now() - start < kReconnectFor; ++attempt) {
    if (!env.clock->sleep(attempt < 10 ? 500ms : 3s, cancel.token())) return false;
    if (env.clock->now() - start >= kReconnectFor) break;
    auto s = dialSignal();
    if (!s) continue;
    setSig(*s);
    startReader(*s);
    log->info("señalización reconectada");
    return true;
  }
  return false;
}

// ---- sending ------------------------------------------------------------------------------

void App::sendSignal(const base::Json& v) {
  auto s = currentSig();
  if (!s) return;
  if (auto st = s->send(v); !st) log->warn("señalización", {{"err", st.error()}});
}

void App::sendSignalAsync(base::Json v) {
  auto s = currentSig();
  if (!s) return;
  std::call_once(outboxOnce_, [this] {
    std::weak_ptr<App> weak = weak_from_this();
    tasks.spawn([this, weak](std::stop_token own) {
      while (auto item = outbox_.pop(own)) {
        if (auto st = item->first->sendText(item->second); !st) {
          log->warn("señalización", {{"err", st.error()}});
        }
      }
    });
  });
  // Never blocks the caller (an engine thread): past 1024 queued messages the link is gone anyway.
  outbox_.tryPost({std::move(s), base::dumpJson(v)});
}

void App::audit(const std::string& action, const std::string& detail) {
  sendSignalAsync({{"type", "audit"}, {"action", action}, {"detail", detail}});
}

// ---- receiving ----------------------------------------------------------------------------

std::string App::onSignal(const std::string& bytes) {
  auto decoded = decodeSignal(bytes);
  if (!decoded) return {};
  const SignalMsg& m = *decoded;
  if (m.type == "welcome") {
    if (!m.iceServers.empty()) ice = m.iceServers;
    viewOnly = m.viewOnly;
    if (!m.techName.empty() && m.techName != tech) tech = m.techName;
    techPresent = m.peerPresent;
    if (!techPresent) {
      setStatus("Esperando a que " + tech + " se conecte…");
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
    setStatus(tech + " se ha desconectado. Esperando a que vuelva…");
  } else if (m.type == "tech-changed") {
    if (!m.techName.empty() && m.techName != tech) {
      const std::string old = tech;
      log->info("sesión transferida", {{"de", old}, {"a", m.techName}});
      tech = m.techName;
      setStatus(old + " ha pasado tu sesión a " + tech + " (Quesna). Espera un momento…");
      p.ui->chat("Quesna", old + " ha pasado tu sesión de soporte a " + tech +
                               ", que te atenderá a partir de ahora.");
    }
  } else if (m.type == "extra-tech") {
    if (!parent && !m.token.empty()) {
      std::weak_ptr<App> weak = weak_from_this();
      MainView view{tech, ice, port};
      tasks.spawn([weak, token = m.token, name = m.techName, vo = m.viewOnly,
                   view = std::move(view)](std::stop_token) mutable {
        if (auto a = weak.lock()) a->addExtra(token, name, vo, std::move(view));
      });
    }
  } else if (m.type == "error") {
    log->warn("servidor", {{"err", m.error}});
    if (m.error == "token no válido") return "La sesión ya no es válida.";
  } else if (m.type == "bye") {
    return parent ? tech + " ha salido de la sesión." : "El técnico ha terminado la sesión.";
  }
  return {};
}

}  // namespace tolvo::app
