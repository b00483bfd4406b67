// What a technician's loop is told, and how a session or one technician's part in it ends.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "base/error.h"
#include "webrtc/webrtc.h"

namespace tolvo::app {

class Peer;
class SignalConn;
using PeerPtr = std::shared_ptr<Peer>;
using SignalPtr = std::shared_ptr<SignalConn>;

// How a session (or one technician's link) ended.
struct Outcome {
  enum class Kind {
    Ended,     // nothing to tell the user
    Message,   // `message` is shown (unless the session is silent) and logged
    Transfer,  // the session goes on in another process: nothing shown or reported
  };
  Kind kind = Kind::Ended;
  std::string message;

  static Outcome ended() { return {}; }
  static Outcome said(std::string text) {
    if (text.empty()) return {};
    return {Kind::Message, std::move(text)};
  }
  static Outcome transfer() { return {Kind::Transfer, {}}; }
  bool isTransfer() const { return kind == Kind::Transfer; }

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

enum EventKind : int {
  kSignalMessage = 0,
  kSignalLost = 1,
  kEndButton = 2,
  kPeerState = 4,
  kServiceCommand = 5,
  kElevate = 6,
  kLock = 9,
  kIdleTick = 11,
  // Work on this link's peer asked for by another thread (the peer is the loop's).
  kNotice = 100,    // msg: notice text for this link's peer
  kSendChat = 101,  // data: chat message for this link's peer
  kSendClip = 110,  // data: local clipboard text for this link's peer
  // Nothing to do but look at the events that did not fit the queue.
  kWake = 102,
};

struct Event {
  int kind = 0;
  std::string data{};
  net::PeerState state = net::PeerState::New;
  PeerPtr peer{};
  Command cmd{};
  std::string msg{};
  SignalPtr src{};
};

}  // namespace tolvo::app
