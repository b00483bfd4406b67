// The privacy wishes of every technician of the session and their union, applied through the
// platform's privacy service: local input blocked (`block`) and, further, the local screen
// black while the capture still sees the desktop (`black`). One state per session, shared by
// all its technicians; the local user may end it at any time with the escape combination.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "platform/platform.h"

namespace tolvo::privacy {

// What one technician asked for; black always comes with block.
struct Wish {
  bool block = false;
  bool black = false;
  friend bool operator==(const Wish&, const Wish&) = default;
};

// The peer's reply: {"t":"privacy","block","black"[,"error"][,"escaped"]}.
base::Json privacyMessage(Wish w, const std::string& error = {}, bool escaped = false);

// Identifies a technician's peer; only compared.
using PeerKey = const void*;
// Sends one JSON message to that peer (dropped when its channel is not open).
using PeerSend = std::function<void(const base::Json&)>;

// The escape-key text shown to the local user: `escapeKeys`, or "Ctrl+Alt+Fin" when empty.
std::string escapeKeyText(const std::string& escapeKeys);

class PrivState : public std::enable_shared_from_this<PrivState> {
 public:
  // `service` may be null (no privacy on this machine); `status` shows a text on the session
  // window.
  static std::shared_ptr<PrivState> make(std::shared_ptr<platform::Privacy> service,
                                         base::LoggerPtr log,
                                         std::function<void(const std::string&)> status,
                                         std::string escapeKeys);
  // Turns privacy off if it is still on, so that a session that ends never leaves the local
  // user locked out.
  ~PrivState();
  PrivState(const PrivState&) = delete;
  PrivState& operator=(const PrivState&) = delete;

  bool available() const { return service_ != nullptr; }
  // The technician's "privacy" message; returns the reply for him.
  base::Json setPrivacy(PeerKey peer, PeerSend send, bool block, bool black);
  // The technician's peer closed: his wish goes.
  void releasePrivacy(PeerKey peer);
  // The local user pressed the escape combination.
  void privacyEscape();
  // The pair last applied successfully.
  Wish applied() const;

 private:
  struct Entry {
    Wish wish;
    PeerSend send;
  };
  PrivState(std::shared_ptr<platform::Privacy> service, base::LoggerPtr log,
            std::function<void(const std::string&)> status, std::string escapeKeys);
  // Applies the union of the wishes; the caller holds mu_.
  base::Status applyPrivacyLocked();

  const std::shared_ptr<platform::Privacy> service_;
  const base::LoggerPtr log_;
  const std::function<void(const std::string&)> status_;
  const std::string keys_;

  // Guards the fields below and every call into the service.
  mutable std::mutex mu_;
  std::map<PeerKey, Entry> want_;
  Wish applied_;
  bool started_ = false;  // the escape callback was handed to the service
};

}  // namespace tolvo::privacy
