// The WebRTC peer of one technician: its connection, its channels (each handed to its owner),
// the per-peer pieces the channels share (stream, input filter, typing, local priority,
// activity), the offer and trickled candidates, and the delayed ICE summary. It is also what a
// channel owner sees of its technician: name, view-only flag, activity, the "input" channel for
// replies, and tasks that end with the peer.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "app/channel_owner.h"
#include "app/diag.h"
#include "app/events.h"
#include "app/idle_guard.h"
#include "app/input_channel.h"
#include "app/local_priority.h"
#include "app/typing.h"
#include "audio/audio_stream.h"
#include "base/sync.h"
#include "clip/clip_share.h"
#include "stream/stream.h"

namespace tolvo::app {

class Link;
class Session;

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  // Only a link makes its peer; it outlives it (its task set joins every task holding the peer,
  // and it drops the peer when it closes it).
  class Key {
    Key() = default;
    friend class Link;
  };
  Peer(Key, Link& link, net::PeerConnectionPtr pc);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  Link& link;
  Session& session;
  const net::PeerConnectionPtr pc;
  base::Cancel done;  // stopped when the peer closes (or its link ends)
  IceDiag diag;
  TechActivity act;     // the technician's last activity and the idle warning
  LocalPriority local;  // local-user priority
  InputTarget target;   // what onInput reaches; filled by the constructor
  PeerTyping typing;    // "type" and "chars"; the flags are the session's
  clip::ClipIn clipIn;  // the clipboard text he is sending; on the delivery thread
  // The screen stream and this peer's monitor selection; made before any channel exists.
  std::unique_ptr<tolvo::stream::PeerStream> stream;
  std::unique_ptr<tolvo::audio::PeerAudio> audio;  // remote sound on "audio"

  // ---- what a channel owner uses
  std::string techName() const;
  bool viewOnly() const;
  void touch();
  // JSON on "input" while it is open; dropped otherwise.
  void sendJSON(const base::Json& v);
  void notice(const std::string& text);
  // A task that keeps the peer and ends when it closes; false when none can start.
  bool spawn(std::move_only_function<void(std::stop_token)> f);
  const base::LoggerPtr& log() const;
  // The channel of `label` that the agent created; null when it has none.
  net::DataChannelPtr channel(std::string_view label) const;
  // The local clipboard text to this technician, in parts.
  void sendClip(const std::string& text);
  // The hello message for this peer.
  base::Json hello() const;

  // ---- the link's
  // Creates the owners' channels and wires every event to them; before the offer.
  void createChannels(const ChannelOwners& owners);
  void onRemoteChannel(net::DataChannelPtr ch);
  // Tears the peer down; only the first call does anything.
  void close();
  // Local candidates wait here until the offer has gone out, so the technician never gets a
  // candidate before the description it belongs to.
  void localCandidate(const net::IceCandidate& c);
  void offerSent();
  // Connection reached "connected": note it and send the summary 5 s later.
  void iceConnected();
  // Checks the local user every 250 ms until the peer closes (when local priority is on).
  void watchLocal();

 private:
  void wireInput();
  // The result of one pointer or key injection.
  void injection(const base::Status& st);
  void attach(const ChannelOwnerPtr& owner, const net::DataChannelPtr& ch);

  const ChannelOwners* owners_ = nullptr;  // the session's; set by createChannels
  // Filled by createChannels before any callback can run, never changed after.
  std::map<std::string, net::DataChannelPtr, std::less<>> channels_;
  net::DataChannelPtr input_;
  std::once_flag once_;
  std::atomic<bool> injectFailing_{false};  // the last injection failed
  std::atomic<bool> injectTold_{false};     // the technician has been told
  std::mutex candMu_;
  bool offerSent_ = false;                  // guarded by candMu_
  std::vector<net::IceCandidate> pending_;  // guarded by candMu_
};

}  // namespace tolvo::app
