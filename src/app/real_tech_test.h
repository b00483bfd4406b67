// A second, real libwebrtc peer playing the technician's console against the engine, inside the
// private network namespace of netns-run, with the in-memory fake signalling between them.
#pragma once

#include <cstdlib>
#include <map>

#include "app/session_fixture.h"

namespace tolvo::app::testing {

inline bool inPrivateNetwork() {
  return std::getenv("TOLVO_NETNS") != nullptr;
}

// The technician's side: answers the agent's offer and trickles candidates over the fake
// signalling connection, on a thread of its own (the engine's calls wait; callbacks must not).
class Technician {
 public:
  Technician(std::shared_ptr<net::RtcFactory> f, std::shared_ptr<FakeConn> conn)
      : conn_(std::move(conn)) {
    auto pc = f->createPeerConnection({});
    EXPECT_TRUE(pc);
    pc_ = *pc;
    pc_->onLocalCandidate([this](net::IceCandidate c) {
      conn_->send({{"type", "ice"}, {"candidate", net::toJson(c)}});
    });
    pc_->onStateChange([this](net::PeerState s) { states.push(s); });
    pc_->onDataChannel([this](net::DataChannelPtr ch) {
      auto label = ch->label();
      auto inbox = std::make_shared<Inbox<std::string>>();
      ch->onMessage([inbox](net::ChannelMessage m) { inbox->push(m.data); });
      {
        std::lock_guard lock(mu_);
        channels_[label] = ch;
        inboxes_[label] = inbox;
      }
      arrived.push(label);
    });
    pump_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~Technician() {
    pump_.request_stop();
    pump_.join();
    pc_->close();
  }

  // A channel opened from this side.
  net::DataChannelPtr open(const std::string& label) {
    auto ch = pc_->createDataChannel(label);
    if (!ch) return nullptr;
    auto inbox = std::make_shared<Inbox<std::string>>();
    (*ch)->onMessage([inbox](net::ChannelMessage m) { inbox->push(m.data); });
    std::lock_guard lock(mu_);
    channels_[label] = *ch;
    inboxes_[label] = inbox;
    return *ch;
  }
  net::DataChannelPtr channel(const std::string& label) {
    std::lock_guard lock(mu_);
    return channels_.count(label) ? channels_[label] : nullptr;
  }
  std::shared_ptr<Inbox<std::string>> inbox(const std::string& label) {
    std::lock_guard lock(mu_);
    return inboxes_[label];
  }
  Inbox<std::string> arrived;
  Inbox<net::PeerState> states;
  std::atomic<int> failures{0};

 private:
  // Plays the console's relay of the agent's messages to this side.
  void run(std::stop_token st) {
    while (!st.stop_requested()) {
      auto m = conn_->next(100ms);
      if (!m) continue;
      const auto type = m->value("type", "");
      if (type == "offer") {
        net::SessionDescription offer{"offer", (*m)["sdp"]["sdp"].get<std::string>()};
        if (!pc_->setRemoteDescription(offer)) ++failures;
        auto answer = pc_->createAnswer();
        if (!answer || !pc_->setLocalDescription(*answer)) {
          ++failures;
          continue;
        }
        conn_->send({{"type", "answer"}, {"sdp", {{"type", "answer"}, {"sdp", answer->sdp}}}});
      } else if (type == "ice") {
        auto c = net::candidateFromJson((*m)["candidate"]);
        if (!c || !pc_->addRemoteCandidate(*c)) ++failures;
      } else {
        others.push(base::dumpJson(*m));
      }
    }
  }

 public:
  Inbox<std::string> others;  // every other message of the agent (bye, audit...)

 private:
  std::shared_ptr<FakeConn> conn_;
  net::PeerConnectionPtr pc_;
  std::mutex mu_;
  std::map<std::string, net::DataChannelPtr> channels_;                 // guarded by mu_
  std::map<std::string, std::shared_ptr<Inbox<std::string>>> inboxes_;  // guarded by mu_
  std::jthread pump_;
};

}  // namespace tolvo::app::testing
