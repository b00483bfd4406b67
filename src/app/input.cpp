// The "input" channel of one peer: what onInput (input_channel.h) reaches of this peer, its App
// and the platform. Handlers left empty are features that are not there yet; their messages are
// dropped like unknown types.
#include "app/session.h"

namespace tolvo::app {

void Peer::wireInput() {
  InputTarget& t = target;
  t.input = a.p.input;
  t.viewOnly = [this] { return a.viewOnly.load(); };
  t.touch = [this] { touch(); };
  t.localPriority = [this] { return local.refresh(); };
  t.notice = [this](const std::string& s) { notice(s); };
  // Long commands run as tasks of the App that keep this peer alive while they run.
  t.spawn = [this](std::function<void()> f) {
    a.tasks.spawn([self = shared_from_this(), f = std::move(f)](std::stop_token) { f(); });
  };
  t.elevate = [this] { a.postFromEngine(Event{.kind = kElevate, .peer = shared_from_this()}); };
  t.lock = [this] { a.postFromEngine(Event{.kind = kLock}); };
  t.stopTyping = [this] { a.mainApp().typing.stop = true; };
  t.type = [this](const std::string& text) { typing.typeText(text); };
  t.chars = [this](const std::string& text, const std::string& code) {
    typing.queueChars(text, code);
  };
  t.recording = [this](bool on) { a.recordingNotice(on); };
  // The stream exists before any channel can open, so before the first message.
  t.mapping = [this] { return stream->monitors().mapping(); };
  t.setQuality = [this](std::string_view q) { stream->setQuality(q); };
  t.selectMonitor = [this](int i) { stream->selectMonitor(i); };
  t.refresh = [this] { stream->requestRefresh(); };
  t.setView = [this](int w, int h) { stream->setView(w, h); };
  t.setPlain = [this](bool on) { stream->setPlain(on); };
  t.injected = [this] { stream->poke(); };
}

void Peer::onInput(const std::string& bytes) {
  app::onInput(target, bytes);
}

}  // namespace tolvo::app
