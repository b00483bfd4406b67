// The shared clipboard in the session: the watcher of the local clipboard and its receivers,
// the parts sent to one technician, and a technician's text written locally.
#include "app/session.h"

namespace tolvo::app {

void Session::startClipboard() {
  if (!p.clipboard) return;
  {
    std::lock_guard lock(clip.mu);
    if (clip.started) return;
    clip.started = true;
  }
  // The watcher outlives reconnections of every peer and ends with the session. A peer belongs
  // to its link's loop, so each text reaches it through that loop. What is on the clipboard now
  // is the text not to send, whenever the watcher's thread gets to run.
  const std::uint32_t since = p.clipboard->seq();
  (void)tasks_.spawn([this, since](std::stop_token own) {
    base::Cancel both(end_.token(), own);
    clip::WatchLinks wl{
        .board = p.clipboard,
        .state = &clip,
        .share =
            [this](const std::string& text) {
              for (auto& l : clipReceivers()) (void)l->post(Event{.kind = kSendClip, .data = text});
            },
        .noticeAll =
            [this](const std::string& text) {
              for (auto& l : links()) (void)l->tryPost(Event{.kind = kNotice, .msg = text});
            },
        .clock = env.clock,
        .log = log,
        .since = since,
    };
    clip::watch(wl, both.token());
  });
}

std::vector<LinkPtr> Session::clipReceivers() const {
  auto all = links();
  std::erase_if(all, [](const LinkPtr& l) { return l->viewOnly.load(); });
  return all;
}

void Session::setClipboard(Peer& from, const std::string& text) {
  if (!p.clipboard) return;
  if (auto st = clip::setClipboard(*p.clipboard, clip, text); !st) {
    from.log()->warn("portapapeles: no se puede escribir", {{"err", st.error()}});
    from.notice(std::string(clip::kPasteFailed) + st.error().text());
  }
}

void Peer::sendClip(const std::string& text) {
  if (!input_ || input_->state() != net::ChannelState::Open) return;
  for (const auto& m : clip::clipMessages(session.clip, text)) sendJSON(m);
}

}  // namespace tolvo::app
