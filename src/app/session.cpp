// The session: what every technician shares, the links of the additional technicians, the end
// of the whole thing, and the feedback form's POST.
#include "app/session.h"

#include "app/host_facts.h"
#include "base/text.h"
#include "netinfo/netinfo.h"

namespace tolvo::app {

using namespace std::chrono_literals;

namespace {

class LinkUI final : public platform::UI {
 public:
  explicit LinkUI(std::shared_ptr<platform::UI> main) : main_(std::move(main)) {}
  void run(const std::string&, platform::UIEvents) override {}
  void setStatus(const std::string& text) override { main_->setStatus(text); }
  void message(const std::string&) override {}
  bool ask(const std::string& text) override { return main_->ask(text); }
  void chat(const std::string& from, const std::string& text) override { main_->chat(from, text); }
  void fileSaved(const std::filesystem::path& path) override { main_->fileSaved(path); }
  void feedback(const std::string&,
                std::function<base::Status(const platform::FeedbackForm&)>) override {}
  void close() override {}

 private:
  std::shared_ptr<platform::UI> main_;
};

class TaggedLogger final : public base::Logger {
 public:
  TaggedLogger(base::LoggerPtr inner, std::string tech)
      : inner_(std::move(inner)), tech_(std::move(tech)) {}
  void log(base::Level level, std::string_view msg, std::span<const base::Attr> attrs) override {
    std::vector<base::Attr> all(attrs.begin(), attrs.end());
    all.emplace_back("tecnico", tech_);
    inner_->log(level, msg, all);
  }

 private:
  base::LoggerPtr inner_;
  std::string tech_;
};

Env filled(Env env) {
  if (!env.clock) env.clock = base::steadyTime();
  if (!env.dial) env.dial = webSocketDialer();
  if (!env.post) {
    env.post = [](const net::DialOptions& o, const net::Request& r) { return net::request(o, r); };
  }
  if (!env.hostName) env.hostName = systemHostName;
  if (!env.localIPv4) env.localIPv4 = [] { return netinfo::LocalIPv4(); };
  return env;
}

net::DialOptions httpOptions(const Config& cfg) {
  net::DialOptions http;
  http.host = cfg.Host;
  http.insecure = cfg.Insecure;
  http.caFile = cfg.CAFile;
  http.connectTimeout = 5s;
  http.handshakeTimeout = 8s;
  http.overallTimeout = 20s;
  // No stop token: the feedback form is sent after the session has ended.
  return http;
}

}  // namespace

std::shared_ptr<platform::UI> linkUI(std::shared_ptr<platform::UI> main) {
  return std::make_shared<LinkUI>(std::move(main));
}

base::LoggerPtr techLogger(base::LoggerPtr inner, std::string tech) {
  return std::make_shared<TaggedLogger>(std::move(inner), std::move(tech));
}

base::Result<Command> decodeCommand(std::string_view jsonText) {
  return base::decodeJson<Command>(jsonText, [](base::JsonReader& r, Command& c) {
    r.read("cmd", c.Kind).read("paths", c.Paths);
  });
}

std::string encodeCommand(const Command& c) {
  return base::JsonWriter().set("cmd", c.Kind).omitEmpty("paths", c.Paths).dump();
}

// ---- construction -----------------------------------------------------------------------

Session::Session(platform::Platform p_, base::LoggerPtr log_, Config cfg_, Env env_)
    : cfg(std::move(cfg_)),
      p(std::move(p_)),
      log(log_ ? std::move(log_) : base::discardLogger()),
      env(filled(std::move(env_))),
      http(httpOptions(cfg)),
      screen(p.screen ? std::make_shared<stream::SharedScreen>(p.screen) : nullptr),
      owners(builtInOwners(env)),
      privState(privacy::PrivState::make(
          p.privacy, log,
          [ui = p.ui](const std::string& s) {
            if (ui) ui->setStatus(s);
          },
          p.escapeKeys)),
      rtc_(env.rtc) {}

Session::~Session() {
  end_.stop();
  tasks_.joinAll();
}

LinkPtr Session::mainLink(const std::string& token, const std::string& tech) {
  LinkPtr made;
  {
    std::lock_guard lock(mu_);
    if (main_) return main_;
    main_ = std::make_shared<Link>(Link::Key{}, *this, true, token, tech, log, p.ui);
    made = main_;
  }
  startCommandForwarder(made);
  return made;
}

std::vector<LinkPtr> Session::links() const {
  std::lock_guard lock(mu_);
  std::vector<LinkPtr> out;
  if (main_) out.push_back(main_);
  out.insert(out.end(), extras_.begin(), extras_.end());
  return out;
}

std::optional<Outcome> Session::outcome() const {
  std::lock_guard lock(mu_);
  return outcome_;
}

void Session::startCommandForwarder(const LinkPtr& main) {
  if (!cfg.Commands) return;
  // It waits on the command queue and on the session at once, so a full event queue never holds
  // it past the end.
  std::weak_ptr<Link> weak = main;
  auto queue = cfg.Commands;
  auto st = end_.token();
  (void)tasks_.spawn([weak, queue, st](std::stop_token own) {
    base::Cancel both(st, own);
    while (!both.stopped()) {
      auto c = queue->popFor(200ms, both.token());
      if (!c) {
        if (queue->closed() && queue->size() == 0) return;
        continue;
      }
      auto link = weak.lock();
      if (!link) return;
      if (!link->post(Event{.kind = kServiceCommand, .cmd = std::move(*c)})) return;
    }
  });
}

platform::UIEvents Session::uiEvents() {
  std::weak_ptr<Session> weak = weak_from_this();
  platform::UIEvents ev;
  ev.onEnd = [weak] {
    auto s = weak.lock();
    if (!s) return;
    if (auto m = s->mainLinkIfAny()) (void)m->post(Event{.kind = kEndButton});
  };
  ev.onOpenFolder = [weak](const std::filesystem::path& path) {
    if (auto s = weak.lock(); s && s->p.openFolder) s->p.openFolder(path);
  };
  ev.onChat = [weak](const std::string& text) {
    if (auto s = weak.lock()) s->sendChat(text);
  };
  return ev;
}

std::shared_ptr<net::RtcFactory> Session::rtcFactory() {
  std::lock_guard lock(rtcMu_);
  if (!rtc_) {
    auto f = net::makeRtcFactory(log);
    if (!f) {
      log->error("peerconnection", {{"err", f.error()}});
      return nullptr;
    }
    rtc_ = *f;
  }
  return rtc_;
}

// ---- the run and the end ----------------------------------------------------------------

base::Status Session::run(const std::string& token, const std::string& tech) {
  auto link = mainLink(token, tech);
  auto s = link->dial();
  if (!s) {
    end_.stop();
    return std::unexpected(s.error());
  }
  link->setSig(*s);
  link->startReader(*s);
  p.ui->run(tech, uiEvents());
  finish(link->run());
  return base::ok();
}

void Session::end(const Outcome& o) {
  {
    std::lock_guard lock(mu_);
    if (!outcome_) outcome_ = o;
  }
  // Every link's waits watch this token: a loop, a reconnect pause and a dial all end at once.
  end_.stop();
}

void Session::finish(const Outcome& given) {
  end(given);
  const Outcome o = *outcome();
  LinkPtr main;
  {
    std::lock_guard lock(mu_);
    main = main_;
  }
  if (main) main->finish(o);
  // Additional technicians leave on their own threads (a bye, then the close); one that is slow
  // to go is cut off.
  std::vector<LinkPtr> slow;
  {
    std::unique_lock lock(mu_);
    extrasGone_.wait_for(lock, 2s, [&] { return extras_.empty(); });
    slow = extras_;
  }
  for (auto& x : slow) x->abort();
  p.ui->close();
  if (!o.isTransfer()) {
    if (cfg.OnEnded) cfg.OnEnded();
    if (cfg.Feedback && hadTech.load()) {
      const std::string heading =
          (o.message.empty() ? std::string("Has terminado la sesión de soporte.") : o.message) +
          " La sesión de soporte ha terminado.";
      std::weak_ptr<Session> weak = weak_from_this();
      p.ui->feedback(heading, [weak](const platform::FeedbackForm& f) -> base::Status {
        auto s = weak.lock();
        if (!s) return base::fail("la sesión ya no existe");
        return s->sendFeedback(f);
      });
    } else if (!o.message.empty() && !cfg.Silent) {
      p.ui->message(o.message + "\n\nLa sesión de soporte ha terminado.");
    }
  }
  if (p.selfDelete) p.selfDelete();
  log->info(
      "sesión terminada",
      {{"motivo", o.isTransfer() ? std::string("continúa en modo administrador") : o.message}});
  tasks_.joinAll();
}

// ---- additional technicians -------------------------------------------------------------

void Session::addExtra(const std::string& xtoken, const std::string& name, bool xviewOnly,
                       MainView view) {
  if (ended()) return;
  bool allowed = true;
  if (!cfg.Unattended) {
    allowed = p.ui->ask(name + " (Quesna) quiere unirse a la sesión de soporte para ayudar a " +
                        view.tech + ".\n\n" +
                        (xviewOnly ? "Solo verá tu pantalla: no podrá usar tu ratón ni tu teclado."
                                   : "También verá tu pantalla y podrá usar tu ratón y teclado.") +
                        "\n\n¿Lo permites?");
  }
  auto x = std::make_shared<Link>(Link::Key{}, *this, false, xtoken, name, techLogger(log, name),
                                  linkUI(p.ui));
  x->port = view.port;
  x->ice = std::move(view.ice);
  auto s = x->dial();
  if (!s) {
    log->warn("técnico adicional: sin señalización", {{"err", s.error()}});
    return;
  }
  if (!allowed) {
    log->info("el usuario rechaza al técnico adicional", {{"tecnico", name}});
    (void)(*s)->send({{"type", "bye"}, {"reason", "rechazada por el cliente"}});
    env.clock->sleep(500ms, end_.token());
    (void)(*s)->socket().close(1000, "");
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (end_.stopped()) {
      (*s)->socket().closeNow();
      return;
    }
    extras_.push_back(x);
  }
  x->setSig(*s);
  log->info("técnico adicional conectado", {{"tecnico", name}});
  x->startReader(*s);
  const Outcome o = x->run();
  x->finish(o);
  {
    std::lock_guard lock(mu_);
    std::erase(extras_, x);
  }
  extrasGone_.notify_all();
  if (!ended() && !o.isTransfer()) p.ui->setStatus(name + " ha salido de la sesión.");
}

void Session::startExtra(const std::string& xtoken, const std::string& name, bool xviewOnly,
                         MainView view) {
  std::weak_ptr<Session> weak = weak_from_this();
  // The question to the user and his whole link run on a task of the session, never on the
  // main technician's loop.
  (void)tasks_.spawn(
      [weak, xtoken, name, xviewOnly, view = std::move(view)](std::stop_token) mutable {
        if (auto s = weak.lock()) s->addExtra(xtoken, name, xviewOnly, std::move(view));
      });
}

void Session::startElevation(const PeerPtr& from) {
  // The helper already runs with administrator rights; nothing needs to switch.
  if (from) from->notice("El equipo ya está en modo administrador.");
}

void Session::noticeAll(Link& self, const std::string& text) {
  for (auto& l : links()) {
    if (l.get() == &self) {
      if (self.peer) self.peer->notice(text);
    } else {
      // Never waits on another loop (two full queues posting to each other would both stop).
      (void)l->tryPost(Event{.kind = kNotice, .msg = text});
    }
  }
}

void Session::sendChat(const std::string& text) {
  const std::string wire = base::dumpJson(base::Json{{"type", "chat"}, {"text", text}});
  // Called from the window's thread: every link's own loop sends on its own peer.
  for (auto& l : links()) (void)l->post(Event{.kind = kSendChat, .data = wire});
}

void Session::recordingNotice(bool on) {
  if (on) {
    if (rec.exchange(true)) return;
    log->info("el técnico graba la sesión");
    p.ui->chat("Tolvo",
               "Aviso: esta sesión de soporte se está grabando (lo que se ve en tu pantalla), para "
               "el registro y la calidad del servicio de Grupo Quesna. Si no estás de acuerdo, "
               "puedes terminar la sesión.");
    p.ui->setStatus("● Esta sesión se está grabando");
  } else {
    if (!rec.exchange(false)) return;
    log->info("el técnico deja de grabar la sesión");
    p.ui->setStatus("La grabación de la sesión ha terminado.");
  }
}

base::Status Session::sendFeedback(const platform::FeedbackForm& form) {
  std::string token;
  std::uint16_t port = 0;
  if (auto m = mainLinkIfAny()) {
    token = m->token;
    port = m->port.load();
  }
  const std::string body = base::dumpJson(base::Json{
      {"token", token}, {"name", form.name}, {"company", form.company}, {"comment", form.comment}});
  std::vector<std::uint16_t> ports;
  if (port != 0) ports.push_back(port);
  for (int p : cfg.Ports) {
    if (p != 0) ports.push_back(static_cast<std::uint16_t>(p));
  }
  std::optional<base::Error> last;
  for (auto p : ports) {
    net::DialOptions o = http;
    o.ports = {p};
    auto r = env.post(o, net::jsonRequest("POST", "/api/v1/feedback", body));
    if (!r) {
      last = r.error();
      continue;
    }
    std::string err;
    if (auto j = base::parseJson(r->body); j) {
      if (auto e = base::getString(*j, "error"); e) err = *e;
    }
    if (r->status == 200) {
      log->info("comentario enviado",
                {{"caracteres", static_cast<long long>(base::countCodePoints(form.comment))}});
      return base::ok();
    }
    return base::fail(err);
  }
  return std::unexpected(last.value_or(base::Error("no hay puertos para enviar el comentario")));
}

LinkPtr Session::mainLinkIfAny() const {
  std::lock_guard lock(mu_);
  return main_;
}

// ---- RunDirect --------------------------------------------------------------------------

base::Status RunDirect(const std::string& token, const std::string& tech, platform::Platform p,
                       base::LoggerPtr log, Config cfg, Env env) {
  if (cfg.Ports.empty()) return base::fail("no hay ningún puerto de señalización configurado");
  auto s = std::make_shared<Session>(std::move(p), std::move(log), std::move(cfg), std::move(env));
  return s->run(token, tech);
}

}  // namespace tolvo::app
