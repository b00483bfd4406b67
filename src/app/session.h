// The one session of a helper process: what every technician shares (the platform's screen and
// input, the RTC factory, the window, remote typing, the recording notice, the service's
// commands, the feedback form) and the set of links, one per technician. The session alone
// decides when everything ends and why, and ends every link at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/channel_owner.h"
#include "app/events.h"
#include "app/link.h"
#include "app/peer.h"
#include "app/typing.h"
#include "base/sync.h"
#include "base/task_set.h"
#include "clip/clip_share.h"
#include "privacy/priv_state.h"
#include "stream/shared_screen.h"

namespace tolvo::app {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(platform::Platform p, base::LoggerPtr log, Config cfg, Env env);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Set at construction, read by every thread.
  const Config cfg;
  const platform::Platform p;
  const base::LoggerPtr log;
  const Env env;  // every edge filled in (real ones where the caller left them empty)
  const net::DialOptions http;
  const std::shared_ptr<stream::SharedScreen> screen;
  const ChannelOwners owners;
  // Every technician's privacy wish and what is applied; one for the whole machine.
  const std::shared_ptr<privacy::PrivState> privState;

  // Shared by every link's peers.
  TypingState typing;
  std::atomic<bool> hadTech{false};  // a peer was ever started: gates the feedback form
  std::atomic<bool> rec{false};      // the recording notice is on
  clip::ClipState clip;              // the shared clipboard's

  // The clipboard watcher, started once by the earliest "input" channel.
  void startClipboard();
  // The links whose technicians get the local clipboard: all but the view-only ones.
  std::vector<LinkPtr> clipReceivers() const;
  // A text `from`'s technician pasted, written to the local clipboard.
  void setClipboard(Peer& from, const std::string& text);

  // Runs the whole session for its main technician on the calling thread (RunDirect).
  base::Status run(const std::string& token, const std::string& tech);
  // The main technician's link, made on first use (the tests drive it directly).
  LinkPtr mainLink(const std::string& token = {}, const std::string& tech = {});

  // Stopped when the session ends; every link's waits watch it.
  std::stop_token endToken() const { return end_.token(); }
  bool ended() const { return end_.stopped(); }
  // How the session ended; ended() is true once it is set.
  std::optional<Outcome> outcome() const;
  // Ends the whole session with `o` (the first call decides), and tears it down.
  void finish(const Outcome& o);

  // ---- what links ask of the session
  std::shared_ptr<net::RtcFactory> rtcFactory();
  std::vector<LinkPtr> links() const;
  // "extra-tech" on the main link: asks the user, then runs his link on a task of the session.
  // What he copies from the main link is taken on its loop thread and passed in.
  struct MainView {
    std::string tech;
    std::vector<net::IceServer> ice;
    std::uint16_t port = 443;
  };
  void startExtra(const std::string& token, const std::string& name, bool viewOnly, MainView view);
  // Administrator mode for the technician of `from`.
  void startElevation(const PeerPtr& from);
  // A notice to the peer of every link (`self`'s directly: the caller is its loop).
  void noticeAll(Link& self, const std::string& text);
  // The user's chat line to every technician.
  void sendChat(const std::string& text);
  void recordingNotice(bool on);
  base::Status sendFeedback(const platform::FeedbackForm& form);
  platform::UIEvents uiEvents();

 private:
  void end(const Outcome& o);
  void startCommandForwarder(const LinkPtr& main);
  void addExtra(const std::string& token, const std::string& name, bool viewOnly, MainView view);
  LinkPtr mainLinkIfAny() const;

  base::Cancel end_;
  mutable std::mutex mu_;
  std::optional<Outcome> outcome_;      // guarded by mu_
  LinkPtr main_;                        // guarded by mu_
  std::vector<LinkPtr> extras_;         // guarded by mu_
  std::condition_variable extrasGone_;  // with mu_: an additional technician's link ended
  std::mutex rtcMu_;
  std::shared_ptr<net::RtcFactory> rtc_;  // guarded by rtcMu_; made on first use
  base::TaskSet tasks_;                   // declared last: joined before the links go
};
using SessionPtr = std::shared_ptr<Session>;

// The UI of an additional technician: the main window shows his status, chat and questions;
// the window itself, message boxes and the feedback form stay the main session's.
std::shared_ptr<platform::UI> linkUI(std::shared_ptr<platform::UI> main);
// A logger that names the technician in every record.
base::LoggerPtr techLogger(base::LoggerPtr inner, std::string tech);

}  // namespace tolvo::app
