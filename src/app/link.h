// One technician in the session: his signalling connection, his peer, token, name, view-only
// flag and the loop thread that alone touches his peer. The main technician and additional
// technicians are links of the same kind; the session decides when they all end.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/events.h"
#include "app/signalling.h"
#include "base/sync.h"
#include "base/task_set.h"
#include "platform/platform.h"

namespace tolvo::app {

class Session;

class Link : public std::enable_shared_from_this<Link> {
 public:
  // Only the session makes links (it holds them, and joins the tasks that run them, before it
  // goes), so `session` outlives every link.
  class Key {
    Key() = default;
    friend class Session;
  };
  Link(Key, Session& session, bool main, std::string token, std::string tech, base::LoggerPtr log,
       std::shared_ptr<platform::UI> ui);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  Session& session;
  const bool main;  // the technician the session was started for
  const std::string token;
  const base::LoggerPtr log;  // an additional technician's names him in every record
  // The session window; an additional technician's shows his status and chat in the main one.
  const std::shared_ptr<platform::UI> ui;
  std::atomic<bool> viewOnly{false};  // from his "welcome"

  // Any thread.
  std::string techName() const;
  // Stopped when this link ends or the session does: every wait of the link watches it.
  std::stop_token waitToken() const { return wait_.token(); }
  // Ends the link's connection and tasks at once (the session gave up waiting for him).
  void abort() { cancel_.stop(); }
  // A task of this link; false when it is ending or no thread can start.
  bool spawn(std::move_only_function<void(std::stop_token)> f);

  // Posts one event; blocks while the queue is full; false once the link or session has ended.
  bool post(Event e);
  // Never blocks.
  bool tryPost(Event e);
  // From a WebRTC callback: never blocks and never starts a thread. Locks are coalesced; an
  // event that does not fit the queue waits beside it, coalesced (elevation) or bounded (state
  // changes), or is dropped with a log record.
  void postFromEngine(Event e);

  // ---- the loop (link.cpp); its thread owns everything below
  Outcome run();
  // Closes the peer and the connection and joins the link's tasks; `o` is logged for an
  // additional technician.
  void finish(const Outcome& o);
  void startPeer();
  void closePeer();
  void restartPeer();
  void setStatus(const std::string& text) { ui->setStatus(text); }
  // The idle look at the current peer: warns once, true when the limit is reached.
  bool checkIdle();
  std::atomic<std::uint16_t> port{443};  // the one last dialled; read by the feedback form
  std::vector<net::IceServer> ice;
  bool techPresent = false;
  PeerPtr peer;

  // ---- signalling (signalling.cpp)
  base::Result<SignalPtr> dial();
  void startReader(SignalPtr s);
  bool reconnect();
  // The end of the link when the message asks for it.
  std::optional<Outcome> onSignal(const std::string& bytes);
  // Sends on the current connection now (loop thread).
  void sendSignal(const base::Json& v);
  // From any thread, without waiting on the network; dropped when there is no connection.
  void sendSignalAsync(base::Json v);
  void audit(const std::string& action, const std::string& detail);
  void bye(const std::string& reason) { sendSignal({{"type", "bye"}, {"reason", reason}}); }
  void setSig(SignalPtr s);
  SignalPtr currentSig();

 private:
  std::optional<Outcome> handle(Event& e);
  // The end of the loop when its wait was stopped from outside (the session ended, or the link
  // was cut off); an additional technician says goodbye unless the session moves on.
  Outcome leaving();
  std::optional<Outcome> handleCommand(const Command& c);
  // The events that waited beside the full queue, in the order the loop takes them.
  std::vector<Event> takeOverflow();
  void startIdleTicker();
  void setTechName(std::string name);

  mutable std::mutex techMu_;
  std::string tech_;  // guarded by techMu_; read by the channel handlers on WebRTC threads
  base::Cancel cancel_;
  base::Cancel wait_;  // cancel_ or the session's end
  base::BoundedQueue<Event> events_{256};

  static constexpr std::size_t kMaxStateOverflow = 16;
  std::mutex overflowMu_;
  bool lockPending_ = false;         // guarded by overflowMu_; a lock waits, queued or beside
  bool lockBeside_ = false;          // guarded by overflowMu_; the waiting lock did not fit
  PeerPtr elevatePending_;           // guarded by overflowMu_
  std::deque<Event> stateOverflow_;  // guarded by overflowMu_
  std::size_t dropped_ = 0;          // guarded by overflowMu_

  std::mutex sigMu_;
  SignalPtr sig_;  // guarded by sigMu_
  base::BoundedQueue<std::pair<SignalPtr, std::string>> outbox_{1024};
  std::once_flag outboxOnce_;
  base::TaskSet tasks_;  // declared last: joined before anything its tasks use goes
};
using LinkPtr = std::shared_ptr<Link>;

}  // namespace tolvo::app
