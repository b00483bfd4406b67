// One technician's link: its event queue and what does not fit it, the loop that alone touches
// his peer, and how his part of the session ends.
#include "app/file_owner.h"
#include "app/session.h"

namespace tolvo::app {

using namespace std::chrono_literals;

Link::Link(Key, Session& s, bool isMain, std::string tok, std::string tech, base::LoggerPtr lg,
           std::shared_ptr<platform::UI> u)
    : session(s),
      main(isMain),
      token(std::move(tok)),
      log(lg ? std::move(lg) : base::discardLogger()),
      ui(std::move(u)),
      tech_(std::move(tech)),
      wait_(cancel_.token(), s.endToken()) {
  if (!s.cfg.Ports.empty()) port = static_cast<std::uint16_t>(s.cfg.Ports.front());
}

Link::~Link() {
  cancel_.stop();
  events_.close();
  outbox_.close();
  tasks_.joinAll();
}

std::string Link::techName() const {
  std::lock_guard lock(techMu_);
  return tech_;
}

void Link::setTechName(std::string name) {
  std::lock_guard lock(techMu_);
  tech_ = std::move(name);
}

bool Link::spawn(std::move_only_function<void(std::stop_token)> f) {
  if (wait_.stopped()) return false;
  return tasks_.spawn([st = wait_.token(), f = std::move(f)](std::stop_token own) mutable {
    base::Cancel both(st, own);
    f(both.token());
  });
}

// ---- events -----------------------------------------------------------------------------

bool Link::post(Event e) {
  return events_.post(std::move(e), wait_.token());
}

bool Link::tryPost(Event e) {
  return events_.tryPost(std::move(e));
}

void Link::postFromEngine(Event e) {
  // The loop may not read its queue for minutes (a reconnect), so nothing here grows without
  // bound and nothing here starts a thread. One lock waiting stands for any number of them.
  if (e.kind == kLock) {
    std::lock_guard lock(overflowMu_);
    if (lockPending_) return;
    lockPending_ = true;
  }
  if (events_.tryPost(e)) return;
  {
    std::lock_guard lock(overflowMu_);
    switch (e.kind) {
      case kLock:
        lockBeside_ = true;
        break;
      case kElevate:
        elevatePending_ = std::move(e.peer);
        break;
      case kPeerState:
        if (stateOverflow_.size() < kMaxStateOverflow) {
          stateOverflow_.push_back(std::move(e));
        } else {
          ++dropped_;
        }
        break;
      default:
        ++dropped_;
        break;
    }
  }
  // The loop may have emptied the queue since the post above failed: make sure it looks.
  (void)events_.tryPost(Event{.kind = kWake});
}

std::vector<Event> Link::takeOverflow() {
  std::vector<Event> out;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(overflowMu_);
    for (auto& e : stateOverflow_) out.push_back(std::move(e));
    stateOverflow_.clear();
    if (elevatePending_) out.push_back(Event{.kind = kElevate, .peer = std::move(elevatePending_)});
    elevatePending_.reset();
    if (lockBeside_) out.push_back(Event{.kind = kLock});
    lockBeside_ = false;
    dropped = std::exchange(dropped_, 0);
  }
  if (dropped > 0) {
    log->warn("eventos descartados: la cola del técnico estaba llena",
              {{"eventos", static_cast<long long>(dropped)}});
  }
  return out;
}

// ---- the loop ---------------------------------------------------------------------------

Outcome Link::run() {
  startIdleTicker();
  while (true) {
    auto e = events_.pop(wait_.token());
    if (!e) return leaving();
    if (auto o = handle(*e)) return *o;
    for (auto& x : takeOverflow()) {
      if (auto o = handle(x)) return *o;
    }
  }
}

Outcome Link::leaving() {
  if (!main && !cancel_.stopped()) {
    auto o = session.outcome();
    if (!o || !o->isTransfer()) bye("terminada por el cliente");
  }
  return Outcome::ended();
}

std::optional<Outcome> Link::handle(Event& e) {
  switch (e.kind) {
    case kSignalMessage:
      return onSignal(e.data);
    case kSignalLost: {
      if (e.src && e.src != currentSig()) break;  // an older connection's late news
      if (e.msg == "replaced") {
        log->warn("otra conexión ha entrado con el mismo token: esta se retira");
        return Outcome::transfer();
      }
      if (!reconnect()) {
        if (wait_.stopped()) return leaving();
        return Outcome::said("Se ha perdido la conexión con el servidor de soporte.");
      }
      break;
    }
    case kEndButton:
      bye("terminada por el cliente");
      return Outcome::ended();
    case kPeerState: {
      if (!e.peer || e.peer != peer) break;
      switch (e.state) {
        case net::PeerState::Connected:
          setStatus("Conectado con " + techName() +
                    " (Quesna).\nTu equipo está siendo controlado de forma remota.");
          break;
        case net::PeerState::Disconnected:
          setStatus("Conexión inestable, reintentando…");
          break;
        case net::PeerState::Failed:
          setStatus("No se ha podido conectar con " + techName() + ". Reintentando…");
          restartPeer();
          break;
        default:
          break;
      }
      break;
    }
    case kServiceCommand:
      return handleCommand(e.cmd);
    case kElevate:
      session.startElevation(e.peer);
      break;
    case kLock: {
      {
        std::lock_guard lock(overflowMu_);
        lockPending_ = false;  // a lock asked for from now on is a new one
      }
      auto st = session.p.input->lock();
      if (!st) {
        log->warn("bloqueo del equipo", {{"err", st.error()}});
        session.noticeAll(*this, st.error().text());
      } else if (!session.p.elevated) {
        session.noticeAll(
            *this,
            "Equipo bloqueado. Para ver la pantalla de bloqueo y desbloquearlo hace falta el "
            "modo administrador.");
      }
      break;
    }
    case kIdleTick:
      if (checkIdle()) {
        bye("inactividad del técnico");
        return Outcome::said(idleEndMessage(session.cfg.IdleLimit));
      }
      break;
    case kNotice:
      if (peer) peer->notice(e.msg);
      break;
    case kSendChat:
      if (peer) {
        if (auto ch = peer->channel("chat")) (void)ch->sendText(e.data);
      }
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::optional<Outcome> Link::handleCommand(const Command& c) {
  if (c.Kind == "enviar") {
    if (session.env.sendPaths) {
      session.env.sendPaths(peer, c.Paths);
    } else if (!sendPathsToTechnicians(*this, c.Paths)) {
      log->warn("envío de archivos pedido por el servicio: este equipo aún no envía archivos",
                {{"archivos", static_cast<int>(c.Paths.size())}});
    }
  } else if (c.Kind == "reiniciar") {
    log->info("el equipo se reinicia: la sesión sigue abierta para el técnico");
    return Outcome::transfer();
  } else if (c.Kind == "trasladar") {
    log->info("la consola ha cambiado de sesión de Windows: la sesión sigue en la nueva");
    return Outcome::transfer();
  } else if (c.Kind == "desconectar") {
    bye("desconectado por el usuario del equipo");
    return Outcome::ended();
  } else if (c.Kind == kScreenGone) {
    bye("la pantalla del equipo se ha cerrado");
    return Outcome::ended();
  }
  return std::nullopt;
}

void Link::restartPeer() {
  closePeer();
  if (techPresent) startPeer();
}

void Link::closePeer() {
  if (!peer) return;
  peer->close();
  peer.reset();
  session.p.input->releaseAll();
}

void Link::startIdleTicker() {
  std::weak_ptr<Link> weak = weak_from_this();
  auto clock = session.env.clock;
  auto limit = session.cfg.IdleLimit;
  (void)spawn([weak, clock, limit](std::stop_token st) {
    runIdleTicker(limit, st, *clock, [weak] {
      // A tick is dropped when the queue is full.
      if (auto l = weak.lock()) (void)l->tryPost(Event{.kind = kIdleTick});
    });
  });
}

bool Link::checkIdle() {
  return app::checkIdle(peer ? &peer->act : nullptr, session.cfg.IdleLimit, techName(), *log,
                        [this](const std::string& s) { peer->notice(s); });
}

// ---- the end ----------------------------------------------------------------------------

void Link::finish(const Outcome& o) {
  closePeer();
  if (auto s = currentSig()) {
    session.env.clock->sleep(300ms, {});  // lets a "bye" just sent leave before the close
    (void)s->socket().close(1000, "");
  }
  cancel_.stop();
  outbox_.close();
  if (!main) {
    log->info("técnico adicional fuera",
              {{"motivo", o.isTransfer() ? std::string("la sesión continúa") : o.message}});
  }
  tasks_.joinAll();
}

}  // namespace tolvo::app
