// The engine's insides: the App (one technician's session), its events, the signalling
// connection and the peer. Shared by the engine's files and its tests; not for other packages.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/diag.h"
#include "app/idle_guard.h"
#include "app/input_channel.h"
#include "app/local_priority.h"
#include "app/shared_screen.h"
#include "app/stream.h"
#include "app/tasks.h"
#include "app/typing.h"

namespace tolvo::app {

class App;
using AppPtr = std::shared_ptr<App>;
using PeerPtr = std::shared_ptr<Peer>;

// ---- Signalling -----------------------------------------------------------------------------

// One signalling connection. Writes are serialised by `mu` so every message leaves whole.
class SignalConn {
 public:
  SignalConn(std::unique_ptr<SignalSocket> c, std::uint16_t port) : c_(std::move(c)), port_(port) {}
  // Encodes `v` and writes it as one text message.
  base::Status send(const base::Json& v);
  base::Status sendText(std::string_view text);
  SignalSocket& socket() { return *c_; }
  std::uint16_t port() const { return port_; }

 private:
  std::mutex mu_;
  std::unique_ptr<SignalSocket> c_;
  std::uint16_t port_;
};
using SignalPtr = std::shared_ptr<SignalConn>;

// Signalling message as received (one record for every type; unknown keys ignored).
struct SignalMsg {
  std::string type;
  bool peerPresent = false;
  std::string error;
  std::vector<net::IceServer> iceServers;
  std::string reason;
  std::optional<net::SessionDescription> sdp;
  std::optional<base::Json> candidate;
  std::string token;
  std::string techName;
  bool viewOnly = false;
};
base::Result<SignalMsg> decodeSignal(std::string_view text);

// ---- Events ---------------------------------------------------------------------------------

enum EventKind : int {
  kSignalMessage = 0,
  kSignalLost = 1,
  kEndButton = 2,
  kPeerState = 4,
  kServiceCommand = 5,
  kElevate = 6,
  kTransferOut = 8,
  kLock = 9,
  kIdleTick = 11,
  // Internal: work on this App's peer asked for by another thread (the peer is the loop's).
  kNotice = 100,    // msg: notice text for this App's peer
  kSendChat = 101,  // data: chat message for this App's peer
};

struct Event {
  int kind = 0;
  std::string data{};
  net::PeerState state = net::PeerState::New;
  PeerPtr peer{};
  Command cmd{};
  std::optional<base::Error> err{};
  std::string msg{};
  SignalPtr src{};
};

// ---- Peer -----------------------------------------------------------------------------------

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(App& a, std::stop_token session);
  ~Peer();

  App& a;
  net::PeerConnectionPtr pc;
  net::DataChannelPtr screen, input, chat, files;
  base::Cancel done;  // stopped when the peer closes (or the session ends)
  std::once_flag once;
  IceDiag diag;
  net::DataChannelPtr fsdc;     // "fs", or null
  net::DataChannelPtr audioDc;  // "audio", or null
  TechActivity act;             // the technician's last activity and the idle warning
  LocalPriority local;          // local-user priority
  InputTarget target;           // what onInput reaches; filled by wireInput()
  PeerTyping typing;            // "type" and "chars"; the flags are the main App's
  // The screen stream and this peer's monitor selection; set by startPeer before any channel
  // can open, never replaced.
  std::unique_ptr<PeerStream> stream;

  // Technician activity now.
  void touch();
  // Tears the peer down; only the first call does anything.
  void close();
  // JSON on "input" while it is open; dropped otherwise.
  void sendJSON(const base::Json& v);
  void notice(const std::string& text);
  void onRemoteChannel(net::DataChannelPtr ch);
  void onInput(const std::string& bytes);
  // Fills `target` (the constructor calls it).
  void wireInput();
  void onChat(const std::string& bytes);
  // The "hello" message for this peer.
  base::Json hello();
  // Checks the local user every 250 ms until the peer closes (when local priority is on).
  void watchLocal();
  // Connection reached "connected": note it and send the summary 5 s later.
  void iceConnected();

  // Local candidates wait here until the offer has gone out, so the technician never gets a
  // candidate before the description it belongs to.
  void localCandidate(const net::IceCandidate& c);
  void offerSent();

 private:
  std::mutex candMu_;
  bool offerSent_ = false;                  // guarded by candMu_
  std::vector<net::IceCandidate> pending_;  // guarded by candMu_
};

// ---- App ------------------------------------------------------------------------------------

class App : public std::enable_shared_from_this<App> {
 public:
  App(platform::Platform p, base::LoggerPtr log, Config cfg, Env env);
  ~App();

  std::atomic<bool> hadTech{false};
  std::atomic<bool> rec{false};
  TypingState typing;  // the main App's is the one in use (mainApp().typing)
  Config cfg;
  platform::Platform p;
  base::LoggerPtr log;
  net::DialOptions http;
  Env env;
  std::uint16_t port = 443;
  std::string token;
  std::vector<net::IceServer> ice;
  std::string tech;
  base::BoundedQueue<Event> events{256};
  PeerPtr peer;
  bool techPresent = false;
  base::Cancel cancel;
  App* parent = nullptr;  // the main App, for an additional technician (it outlives us)
  std::mutex mu;
  std::set<AppPtr> extras;  // guarded by mu
  std::atomic<bool> viewOnly{false};
  // The one screen of the process: the main App's, shared by additional technicians' Apps.
  std::shared_ptr<SharedScreen> screen;
  Tasks tasks;  // every background task of this App; joined by the destructor

  // `sig` is written by the loop thread; callback threads read it through currentSig().
  void setSig(SignalPtr s);
  SignalPtr currentSig();

  // Posts one event; blocks while the queue is full, false once the session is cancelled.
  bool post(Event e);
  // The same from a WebRTC callback: never blocks the caller.
  void postFromEngine(Event e);

  // ---- loop (app.cpp)
  std::string loop();
  void finish(const std::string& reason);
  void restartPeer();
  void closePeer();
  void startIdleTicker();
  bool checkIdle();
  std::chrono::nanoseconds idleLimit() const;
  platform::UIEvents uiEvents();
  void handleCommand(const Command& c, std::string& reason);

  // ---- signalling (signal.cpp)
  base::Result<SignalPtr> dialSignal();
  void startReader(SignalPtr s);
  bool reconnect();
  std::string onSignal(const std::string& bytes);
  // Sends on the current signalling connection from any thread, without waiting on the network
  // (the WebRTC threads must not block); dropped when there is no connection.
  void sendSignalAsync(base::Json v);
  // Sends on the current connection now (loop thread).
  void sendSignal(const base::Json& v);
  void audit(const std::string& action, const std::string& detail);
  void bye(const std::string& reason) { sendSignal({{"type", "bye"}, {"reason", reason}}); }

  // ---- peer (peer.cpp)
  void startPeer();
  void noticeAll(const std::string& text);
  void sendChat(const std::string& text);
  void recordingNotice(bool on);
  base::Status sendFeedback(const platform::FeedbackForm& form);
  std::shared_ptr<net::RtcFactory> rtcFactory();

  // ---- extra technicians (extra.cpp)
  App& mainApp() { return parent ? *parent : *this; }
  std::vector<AppPtr> extraList();
  void startElevation(const PeerPtr& from);
  // What an additional technician copies from the main App, taken on the main loop's thread.
  struct MainView {
    std::string tech;
    std::vector<net::IceServer> ice;
    std::uint16_t port = 443;
  };
  void addExtra(const std::string& token, const std::string& name, bool viewOnly, MainView view);
  void setStatus(const std::string& text) { p.ui->setStatus(text); }

 private:
  std::mutex sigMu_;
  SignalPtr sig_;  // guarded by sigMu_
  base::BoundedQueue<std::pair<SignalPtr, std::string>> outbox_{1024};
  std::once_flag outboxOnce_;
  std::mutex rtcMu_;
};

// A new App around a platform; also the constructor of additional technicians' Apps, which pass
// the main App's screen (null: a new one around p.screen).
AppPtr newApp(platform::Platform p, base::LoggerPtr log, Config cfg, Env env,
              std::shared_ptr<SharedScreen> screen = nullptr);

// The ICE server list of "welcome".
base::Result<std::vector<net::IceServer>> decodeIceServers(const std::vector<base::Json>& list);

// The UI of an additional technician: the main window shows his status, chat and questions;
// the window itself, message boxes and the feedback form stay the main session's.
std::shared_ptr<platform::UI> linkUI(std::shared_ptr<platform::UI> main);

}  // namespace tolvo::app
