// Additional technicians (each with an App of his own beside the main one), administrator
// mode, and the feedback form's POST.
#include "app/session.h"
#include "base/text.h"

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

// The logger of an additional technician: every record names him.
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

}  // namespace

std::shared_ptr<platform::UI> linkUI(std::shared_ptr<platform::UI> main) {
  return std::make_shared<LinkUI>(std::move(main));
}

std::vector<AppPtr> App::extraList() {
  std::lock_guard lock(mu);
  return {extras.begin(), extras.end()};
}

void App::startElevation(const PeerPtr& from) {
  if (parent) {
    parent->events.tryPost(Event{.kind = kElevate, .peer = from});  // never waits on his loop
    return;
  }
  // The helper already runs with administrator rights; nothing needs to switch.
  if (from) from->notice("El equipo ya está en modo administrador.");
}

void App::addExtra(const std::string& xtoken, const std::string& name, bool xviewOnly,
                   MainView view) {
  bool allowed = true;
  if (!cfg.Unattended) {
    allowed = p.ui->ask(name + " (Quesna) quiere unirse a la sesión de soporte para ayudar a " +
                        view.tech + ".\n\n" +
                        (xviewOnly ? "Solo verá tu pantalla: no podrá usar tu ratón ni tu teclado."
                                   : "También verá tu pantalla y podrá usar tu ratón y teclado.") +
                        "\n\n¿Lo permites?");
  }
  Config xc = cfg;
  xc.Silent = true;
  xc.Commands = nullptr;
  xc.OnEnded = nullptr;
  platform::Platform xp = p;
  xp.ui = linkUI(p.ui);
  xp.selfDelete = [] {};
  Env xe = env;
  xe.rtc = rtcFactory();
  auto x = newApp(std::move(xp), std::make_shared<TaggedLogger>(log, name), std::move(xc),
                  std::move(xe), mainApp().screen);
  x->parent = this;
  x->token = xtoken;
  x->tech = name;
  x->port = view.port;
  x->ice = std::move(view.ice);
  // Ending the main session also ends his (his own cancellation is separate, for his finish).
  // When his queue is full, his session is cancelled instead, so the main session's teardown
  // (which joins this thread) can never wait on him for ever.
  std::stop_callback followMain(cancel.token(), [raw = x.get()] {
    if (!raw->events.tryPost(Event{.kind = kEndButton})) raw->cancel.stop();
  });
  auto s = x->dialSignal();
  if (!s) {
    log->warn("técnico adicional: sin señalización", {{"err", s.error()}});
    return;
  }
  if (!allowed) {
    log->info("el usuario rechaza al técnico adicional", {{"tecnico", name}});
    (void)(*s)->send({{"type", "bye"}, {"reason", "rechazada por el cliente"}});
    env.clock->sleep(500ms, {});
    (void)(*s)->socket().close(1000, "");
    return;
  }
  x->setSig(*s);
  {
    std::lock_guard lock(mu);
    extras.insert(x);
  }
  log->info("técnico adicional conectado", {{"tecnico", name}});
  x->startReader(*s);
  const std::string reason = x->loop();
  x->finish(reason);
  {
    std::lock_guard lock(mu);
    extras.erase(x);
  }
  if (reason != kTransfer) setStatus(name + " ha salido de la sesión.");
}

base::Status App::sendFeedback(const platform::FeedbackForm& form) {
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

}  // namespace tolvo::app
