// What the "input" channel's messages (input_channel.h) reach of this peer, its link, the
// session and the platform. Handlers left empty are features that are not there yet; their
// messages are dropped like unknown types.
#include "app/session.h"
#include "netinfo/netinfo.h"
#include "sysinfo/netwatch.h"
#include "sysinfo/sysinfo.h"

namespace tolvo::app {

void Peer::wireInput() {
  InputTarget& t = target;
  t.input = session.p.input;
  t.viewOnly = [this] { return viewOnly(); };
  t.touch = [this] { touch(); };
  t.localPriority = [this] { return local.refresh(); };
  t.notice = [this](const std::string& s) { notice(s); };
  // Long commands run as tasks that keep this peer alive while they run.
  t.spawn = [this](std::function<void()> f) {
    (void)spawn([f = std::move(f)](std::stop_token) { f(); });
  };
  t.elevate = [this] { link.postFromEngine(Event{.kind = kElevate, .peer = shared_from_this()}); };
  t.lock = [this] { link.postFromEngine(Event{.kind = kLock}); };
  t.stopTyping = [this] { session.typing.stop = true; };
  t.type = [this](const std::string& text) { typing.typeText(text); };
  t.chars = [this](const std::string& text, const std::string& code) {
    typing.queueChars(text, code);
  };
  t.recording = [this](bool on) { session.recordingNotice(on); };
  t.clip = [this](std::int64_t id, std::int64_t part, std::int64_t of, const std::string& text) {
    if (auto whole = clipIn.add(id, part, of, text)) session.setClipboard(*this, *whole);
  };
  t.privacy = [this](bool block, bool black) {
    std::weak_ptr<Peer> wp = weak_from_this();
    auto send = [wp](const base::Json& j) {
      if (auto self = wp.lock()) self->sendJSON(j);
    };
    sendJSON(session.privState->setPrivacy(this, std::move(send), block, black));
  };
  // The stream exists before any channel can open, so before the first message.
  t.mapping = [this] { return stream->monitors().mapping(); };
  t.setQuality = [this](std::string_view q) { stream->setQuality(q); };
  t.selectMonitor = [this](int i) { stream->selectMonitor(i); };
  t.refresh = [this] { stream->requestRefresh(); };
  t.acknowledge = [this](std::int64_t seq) { stream->acknowledge(seq); };
  t.formats = [this](const std::vector<std::string>& want) { stream->askFormats(want); };
  t.setView = [this](int w, int h) { stream->setView(w, h); };
  t.setPlain = [this](bool on) { stream->setPlain(on); };
  t.injected = [this] { stream->poke(); };
  t.injectionResult = [this](const base::Status& st) { injection(st); };
  // The inventory (on a task of its own: the first one waits for the slow facts) and the live
  // throughput, whose watcher lives as a task of this peer.
  t.sysinfo = [this] {
    sendJSON(base::Json{{"t", "sysinfo"},
                        {"info", sysinfo::toJson(sysinfo::Collect(session.p.osName))},
                        {"publicIp", netinfo::PublicIP(done.token())}});
  };
  auto watch = std::make_shared<sysinfo::NetWatch>(sysinfo::NetWatchLinks{
      .send = [this](const base::Json& j) { sendJSON(j); },
      .spawn = [this](std::function<void(std::stop_token)> f) { return spawn(std::move(f)); },
      .clock = session.env.clock,
      .source = nullptr,
  });
  t.netwatch = [watch](bool on) { watch->set(on); };
}

void Peer::injection(const base::Status& st) {
  if (st) {
    injectFailing_.store(false);
    return;
  }
  // A refused desktop refuses every event: one log line per run of failures, and the technician
  // is told once.
  if (!injectFailing_.exchange(true)) {
    log()->warn("la entrada del técnico no llega al equipo", {{"err", st.error()}});
  }
  if (!injectTold_.exchange(true)) {
    notice("No se ha podido usar el ratón o el teclado de este equipo: " + st.error().text());
  }
}

}  // namespace tolvo::app
