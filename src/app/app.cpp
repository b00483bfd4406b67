// The App and its event loop: the one place that decides when a session ends and why.
#include <fmt/format.h>

#include <cmath>

#include "app/session.h"

namespace tolvo::app {

using namespace std::chrono_literals;

namespace {

// The engine's "screen" data channel as the stream's sink.
class ChannelSink final : public FrameSink {
 public:
  explicit ChannelSink(net::DataChannelPtr ch) : ch_(std::move(ch)) {}
  bool open() const override { return ch_ && ch_->state() == net::ChannelState::Open; }
  std::uint64_t bufferedAmount() const override { return ch_ ? ch_->bufferedAmount() : 0; }
  base::Status send(std::span<const std::uint8_t> bytes) override { return ch_->sendBinary(bytes); }

 private:
  net::DataChannelPtr ch_;
};

void runStream(const PeerPtr& p, std::stop_token st) {
  if (!p->stream) return;
  ChannelSink sink(p->screen);
  p->stream->run(sink, st);
}
}  // namespace

base::Result<Command> decodeCommand(std::string_view jsonText) {
  return base::decodeJson<Command>(jsonText, [](base::JsonReader& r, Command& c) {
    r.read("cmd", c.Kind).read("paths", c.Paths);
  });
}

std::string encodeCommand(const Command& c) {
  return base::JsonWriter().set("cmd", c.Kind).omitEmpty("paths", c.Paths).dump();
}

// ---- construction -----------------------------------------------------------------------

App::App(platform::Platform p_, base::LoggerPtr log_, Config cfg_, Env env_)
    : cfg(std::move(cfg_)),
      p(std::move(p_)),
      log(log_ ? std::move(log_) : base::discardLogger()),
      env(std::move(env_)) {
  if (!env.clock) env.clock = base::steadyTime();
  if (!env.stream) env.stream = runStream;
  if (!env.dial) env.dial = webSocketDialer();
  if (!env.post)
    env.post = [](const net::DialOptions& o, const net::Request& r) { return net::request(o, r); };
  http.host = cfg.Host;
  http.insecure = cfg.Insecure;
  http.caFile = cfg.CAFile;
  http.connectTimeout = 5s;
  http.handshakeTimeout = 8s;
  http.overallTimeout = 20s;
  // No stop token here: the feedback form is sent after the session has been cancelled.
  if (!cfg.Ports.empty()) port = static_cast<std::uint16_t>(cfg.Ports.front());
}

App::~App() {
  cancel.stop();
  events.close();
  outbox_.close();
  tasks.joinAll();
}

AppPtr newApp(platform::Platform p, base::LoggerPtr log, Config cfg, Env env,
              std::shared_ptr<SharedScreen> screen) {
  auto a = std::make_shared<App>(std::move(p), std::move(log), std::move(cfg), std::move(env));
  a->screen = screen ? std::move(screen)
                     : (a->p.screen ? std::make_shared<SharedScreen>(a->p.screen) : nullptr);
  if (a->cfg.Commands) {
    // The forwarder waits on the command queue and on the session at once, so a full event
    // queue never holds it past the end of the session.
    std::weak_ptr<App> weak = a;
    auto queue = a->cfg.Commands;
    auto st = a->cancel.token();
    a->tasks.spawn([weak, queue, st](std::stop_token own) {
      while (!st.stop_requested() && !own.stop_requested()) {
        auto c = queue->popFor(200ms, st);
        if (!c) {
          if (queue->closed() && queue->size() == 0) return;
          continue;
        }
        auto app = weak.lock();
        if (!app) return;
        Event e;
        e.kind = kServiceCommand;
        e.cmd = std::move(*c);
        if (!app->post(std::move(e))) return;
      }
    });
  }
  return a;
}

bool App::post(Event e) {
  return events.post(std::move(e), cancel.token());
}

void App::setSig(SignalPtr s) {
  std::lock_guard lock(sigMu_);
  sig_ = std::move(s);
}

SignalPtr App::currentSig() {
  std::lock_guard lock(sigMu_);
  return sig_;
}

platform::UIEvents App::uiEvents() {
  std::weak_ptr<App> weak = weak_from_this();
  platform::UIEvents ev;
  ev.onEnd = [weak] {
    if (auto a = weak.lock()) a->post(Event{.kind = kEndButton});
  };
  ev.onOpenFolder = [weak](const std::filesystem::path& path) {
    if (auto a = weak.lock(); a && a->p.openFolder) a->p.openFolder(path);
  };
  ev.onChat = [weak](const std::string& text) {
    if (auto a = weak.lock()) a->sendChat(text);
  };
  return ev;
}

// ---- RunDirect --------------------------------------------------------------------------

base::Status RunDirect(const std::string& token, const std::string& tech, platform::Platform p,
                       base::LoggerPtr log, Config cfg, Env env) {
  if (cfg.Ports.empty()) return base::fail("no hay ningún puerto de señalización configurado");
  auto a = newApp(std::move(p), std::move(log), std::move(cfg), std::move(env));
  a->token = token;
  a->tech = tech;
  a->port = static_cast<std::uint16_t>(a->cfg.Ports.front());
  auto s = a->dialSignal();
  if (!s) {
    a->cancel.stop();
    return std::unexpected(s.error());
  }
  a->setSig(*s);
  a->startReader(*s);
  a->p.ui->run(a->tech, a->uiEvents());
  a->finish(a->loop());
  a->cancel.stop();
  return base::ok();
}

// ---- the loop ---------------------------------------------------------------------------

std::chrono::nanoseconds App::idleLimit() const {
  return app::idleLimit(cfg.IdleLimit);
}

std::string App::loop() {
  startIdleTicker();
  while (true) {
    auto e = events.pop(cancel.token());
    if (!e) return {};  // the session was cancelled from outside
    switch (e->kind) {
      case kSignalMessage: {
        auto reason = onSignal(e->data);
        if (!reason.empty()) return reason;
        break;
      }
      case kSignalLost: {
        if (e->src && e->src != currentSig()) break;  // an older connection's late news
        if (e->msg == "replaced") {
          log->warn("otra conexión ha entrado con el mismo token: esta se retira");
          return kTransfer;
        }
        if (!reconnect()) return "Se ha perdido la conexión con el servidor de soporte.";
        break;
      }
      case kEndButton:
        bye("terminada por el cliente");
        return {};
      case kPeerState: {
        if (!e->peer || e->peer != peer) break;
        switch (e->state) {
          case net::PeerState::Connected:
            setStatus("Conectado con " + tech +
                      " (Quesna).\nTu equipo está siendo controlado de forma remota.");
            break;
          case net::PeerState::Disconnected:
            setStatus("Conexión inestable, reintentando…");
            break;
          case net::PeerState::Failed:
            setStatus("No se ha podido conectar con " + tech + ". Reintentando…");
            restartPeer();
            break;
          default:
            break;
        }
        break;
      }
      case kServiceCommand: {
        std::string reason;
        handleCommand(e->cmd, reason);
        if (!reason.empty()) return reason;
        if (e->cmd.Kind == "desconectar") return {};
        break;
      }
      case kElevate:
        startElevation(e->peer);
        break;
      case kTransferOut:
        return kTransfer;
      case kLock: {
        auto st = p.input->lock();
        if (!st) {
          noticeAll(st.error().text());
        } else if (!p.elevated) {
          noticeAll(
              "Equipo bloqueado. Para ver la pantalla de bloqueo y desbloquearlo hace falta el "
              "modo administrador.");
        }
        break;
      }
      case kIdleTick:
        if (checkIdle()) {
          if (!parent) {
            for (auto& x : extraList()) x->post(Event{.kind = kEndButton});
          }
          bye("inactividad del técnico");
          return idleEndMessage(cfg.IdleLimit);
        }
        break;
      case kNotice:
        if (peer) peer->notice(e->msg);
        break;
      case kSendChat:
        if (peer && peer->chat) (void)peer->chat->sendText(e->data);
        break;
      default:
        break;
    }
  }
}

// A non-empty `reason` ends the loop with it; "desconectar" ends it with an empty reason.
void App::handleCommand(const Command& c, std::string& reason) {
  if (c.Kind == "enviar") {
    if (env.sendPaths) {
      env.sendPaths(peer, c.Paths);
    } else {
      log->warn("envío de archivos pedido por el servicio: este equipo aún no envía archivos",
                {{"archivos", static_cast<int>(c.Paths.size())}});
    }
  } else if (c.Kind == "reiniciar") {
    log->info("el equipo se reinicia: la sesión sigue abierta para el técnico");
    reason = kTransfer;
  } else if (c.Kind == "trasladar") {
    log->info("la consola ha cambiado de sesión de Windows: la sesión sigue en la nueva");
    reason = kTransfer;
  } else if (c.Kind == "desconectar") {
    for (auto& x : extraList()) x->post(Event{.kind = kEndButton});
    bye("desconectado por el usuario del equipo");
  }
}

void App::restartPeer() {
  closePeer();
  if (techPresent) startPeer();
}

void App::closePeer() {
  if (!peer) return;
  peer->close();
  peer.reset();
  p.input->releaseAll();
}

void App::startIdleTicker() {
  std::weak_ptr<App> weak = weak_from_this();
  auto st = cancel.token();
  auto clock = env.clock;
  auto limit = cfg.IdleLimit;
  tasks.spawn([weak, st, clock, limit](std::stop_token own) {
    base::Cancel both(st);
    std::stop_callback link(own, [&] { both.stop(); });
    runIdleTicker(
        limit, both.token(),
        *clock,
        [weak] {
          // A tick is dropped when the queue is full.
          if (auto a = weak.lock()) (void)a->events.tryPost(Event{.kind = kIdleTick});
        });
  });
}

bool App::checkIdle() {
  return app::checkIdle(peer ? &peer->act : nullptr, cfg.IdleLimit, tech, *log,
                        [this](const std::string& s) { peer->notice(s); });
}

// ---- the end ----------------------------------------------------------------------------

void App::finish(const std::string& reason) {
  const bool transfer = reason == kTransfer;
  if (!parent) {
    auto list = extraList();
    for (auto& x : list) x->post(Event{.kind = transfer ? kTransferOut : kEndButton});
    for (int i = 0; i < 20 && !extraList().empty(); ++i) env.clock->sleep(100ms, {});
  }
  closePeer();
  if (auto s = currentSig()) {
    env.clock->sleep(300ms, {});  // lets a "bye" just sent leave before the close
    (void)s->socket().close(1000, "");
  }
  cancel.stop();
  outbox_.close();
  if (parent) {
    log->info("técnico adicional fuera", {{"motivo", reason}});
    tasks.joinAll();
    return;
  }
  p.ui->close();
  if (!transfer) {
    if (cfg.OnEnded) cfg.OnEnded();
    if (cfg.Feedback && hadTech.load()) {
      const std::string heading =
          (reason.empty() ? std::string("Has terminado la sesión de soporte.") : reason) +
          " La sesión de soporte ha terminado.";
      std::weak_ptr<App> weak = weak_from_this();
      p.ui->feedback(heading, [weak](const platform::FeedbackForm& f) -> base::Status {
        auto a = weak.lock();
        if (!a) return base::fail("la sesión ya no existe");
        return a->sendFeedback(f);
      });
    } else if (!reason.empty() && !cfg.Silent) {
      p.ui->message(reason + "\n\nLa sesión de soporte ha terminado.");
    }
  }
  if (p.selfDelete) p.selfDelete();
  log->info("sesión terminada", {{"motivo", transfer ? "continúa en modo administrador" : reason}});
  tasks.joinAll();
}

}  // namespace tolvo::app
