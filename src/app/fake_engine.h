// Fakes of the engine's edges for its tests: a scaled clock, an in-memory signalling server, a
// WebRTC engine whose channels and states the test drives, and a platform of plain records.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app.h"
#include "app/headless_ui.h"
#include "base/inbox_test_util.h"
#include "webrtc/webrtc.h"

namespace tolvo::app::testing {

using namespace std::chrono_literals;

using base::testing::eventually;
using base::testing::Inbox;

// Time runs `scale` times faster than the wall clock: 150 s of retries take 150 ms.
class ScaledClock final : public base::TimeSource {
 public:
  explicit ScaledClock(int scale = 1000)
      : scale_(scale), origin_(std::chrono::steady_clock::now()) {}
  std::chrono::steady_clock::time_point now() override {
    auto real = std::chrono::steady_clock::now() - origin_;
    return origin_ + real * scale_;
  }
  bool sleep(std::chrono::nanoseconds d, std::stop_token st) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, st, d / scale_, [] { return false; });
    return !st.stop_requested();
  }

 private:
  int scale_;
  std::chrono::steady_clock::time_point origin_;
};

// ---- signalling -----------------------------------------------------------------------------

// The server end of one fake signalling connection.
class FakeConn {
 public:
  explicit FakeConn(std::uint16_t port) : port(port) {}
  const std::uint16_t port;
  Inbox<std::string> fromAgent;  // every text the agent wrote
  Inbox<std::string> toAgent;    // what the agent's read() returns
  std::atomic<std::uint64_t> readLimit{0};
  std::atomic<bool> closedByAgent{false};
  std::atomic<int> closeCode{0};
  std::mutex mu;
  std::optional<SignalClose> peerClose;  // guarded by mu

  void send(const base::Json& j) { toAgent.push(base::dumpJson(j)); }
  // Ends the connection from the server side, with a close frame when `reason` is given.
  void drop(std::optional<SignalClose> close = std::nullopt) {
    {
      std::lock_guard lock(mu);
      peerClose = std::move(close);
    }
    toAgent.close();
  }
  // The next message of the agent as JSON, skipping none.
  std::optional<base::Json> next(std::chrono::milliseconds timeout = 5s) {
    auto t = fromAgent.pop(timeout);
    if (!t) return std::nullopt;
    auto j = base::parseJson(*t);
    if (!j) return std::nullopt;
    return *j;
  }
  // The next message of the given type, skipping others (ICE candidates).
  std::optional<base::Json> nextOf(const std::string& type,
                                   std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto j = next(std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()));
      if (!j) return std::nullopt;
      if ((*j).value("type", "") == type) return j;
    }
    return std::nullopt;
  }
};

class FakeSocket final : public SignalSocket {
 public:
  explicit FakeSocket(std::shared_ptr<FakeConn> c) : c_(std::move(c)) {}
  void setReadLimit(std::uint64_t bytes) override { c_->readLimit = bytes; }
  base::Result<std::string> read() override {
    while (true) {
      if (closed_) return base::fail("conexión cerrada");
      auto m = c_->toAgent.pop(50ms);
      if (m) {
        if (m->size() > c_->readLimit) return base::fail("mensaje demasiado grande");
        return *m;
      }
      if (c_->toAgent.closedAndEmpty()) return base::fail("conexión perdida");
    }
  }
  base::Status writeText(std::string_view text) override {
    if (closed_) return base::fail("conexión cerrada");
    c_->fromAgent.push(std::string(text));
    return base::ok();
  }
  base::Status close(std::uint16_t code, std::string_view) override {
    c_->closeCode = code;
    c_->closedByAgent = true;
    closed_ = true;
    return base::ok();
  }
  void closeNow() override {
    c_->closedByAgent = true;
    closed_ = true;
  }
  std::optional<SignalClose> peerClose() const override {
    std::lock_guard lock(c_->mu);
    return c_->peerClose;
  }

 private:
  std::shared_ptr<FakeConn> c_;
  std::atomic<bool> closed_{false};
};

// Accepts (or refuses) the agent's dials and hands the test each new connection.
class FakeSignalServer {
 public:
  std::atomic<bool> refuse{false};
  std::mutex mu;
  std::vector<std::uint16_t> dialled;  // guarded by mu: every port dialled, in order
  std::map<std::string, int> dialledTokens;
  Inbox<std::shared_ptr<FakeConn>> conns;

  SignalDialer dialer() {
    return [this](const net::DialOptions&, std::uint16_t port,
                  std::stop_token) -> base::Result<std::unique_ptr<SignalSocket>> {
      {
        std::lock_guard lock(mu);
        dialled.push_back(port);
      }
      if (refuse) return base::fail("conexión rechazada");
      auto c = std::make_shared<FakeConn>(port);
      conns.push(c);
      return std::make_unique<FakeSocket>(c);
    };
  }
  std::vector<std::uint16_t> ports() {
    std::lock_guard lock(mu);
    return dialled;
  }
};

// ---- WebRTC ---------------------------------------------------------------------------------

class FakeChannel final : public net::DataChannel {
 public:
  FakeChannel(std::string label, net::ChannelOptions o) : opts(o), label_(std::move(label)) {}
  const net::ChannelOptions opts;
  Inbox<std::string> sent;
  std::atomic<bool> closed{false};

  std::string label() const override { return label_; }
  net::ChannelState state() const override { return state_; }
  base::Status sendText(std::string_view text) override {
    sent.push(std::string(text));
    return base::ok();
  }
  base::Status sendBinary(std::span<const std::uint8_t> b) override {
    sent.push(std::string(b.begin(), b.end()));
    return base::ok();
  }
  std::uint64_t bufferedAmount() const override { return 0; }
  void setBufferedAmountLowThreshold(std::uint64_t) override {}
  void onOpen(std::function<void()> f) override { set(onOpen_, std::move(f)); }
  void onMessage(std::function<void(net::ChannelMessage)> f) override {
    set(onMessage_, std::move(f));
  }
  void onClose(std::function<void()> f) override { set(onClose_, std::move(f)); }
  void onBufferedAmountLow(std::function<void()>) override {}
  void close() override {
    closed = true;
    state_ = net::ChannelState::Closed;
  }

  // Whether the agent listens for its messages (an unread channel keeps what it is sent).
  bool listened() {
    std::lock_guard lock(mu_);
    return onMessage_ != nullptr;
  }

  // Engine side.
  void open() {
    state_ = net::ChannelState::Open;
    call(onOpen_);
  }
  void receive(const std::string& text) {
    std::function<void(net::ChannelMessage)> f;
    {
      std::lock_guard lock(mu_);
      f = onMessage_;
    }
    if (f) f(net::ChannelMessage{false, text});
  }
  std::optional<base::Json> nextJson(std::chrono::milliseconds timeout = 5s) {
    auto t = sent.pop(timeout);
    if (!t) return std::nullopt;
    auto j = base::parseJson(*t);
    if (!j) return std::nullopt;
    return *j;
  }
  std::optional<base::Json> nextOf(const std::string& t, std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto j = nextJson(std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()));
      if (!j) return std::nullopt;
      if (j->value("t", "") == t) return j;
    }
    return std::nullopt;
  }

 private:
  template <typename F>
  void set(F& slot, F f) {
    std::lock_guard lock(mu_);
    slot = std::move(f);
  }
  void call(std::function<void()>& slot) {
    std::function<void()> f;
    {
      std::lock_guard lock(mu_);
      f = slot;
    }
    if (f) f();
  }
  std::string label_;
  std::atomic<net::ChannelState> state_{net::ChannelState::Connecting};
  std::mutex mu_;
  std::function<void()> onOpen_, onClose_;
  std::function<void(net::ChannelMessage)> onMessage_;
};

class FakePeer final : public net::PeerConnection {
 public:
  explicit FakePeer(std::vector<net::IceServer> ice) : ice(std::move(ice)) {}
  const std::vector<net::IceServer> ice;
  std::mutex mu;
  std::vector<std::shared_ptr<FakeChannel>> channels;  // guarded by mu
  std::vector<net::SessionDescription> remote;         // guarded by mu
  std::vector<net::IceCandidate> candidates;           // guarded by mu
  std::atomic<int> closes{0};
  net::IceStats stats;

  base::Result<net::DataChannelPtr> createDataChannel(const std::string& label,
                                                      net::ChannelOptions o) override {
    auto ch = std::make_shared<FakeChannel>(label, o);
    std::lock_guard lock(mu);
    channels.push_back(ch);
    return ch;
  }
  void onLocalCandidate(std::function<void(net::IceCandidate)> f) override {
    localCand_ = std::move(f);
  }
  void onGatheringDone(std::function<void()>) override {}
  void onStateChange(std::function<void(net::PeerState)> f) override { state_ = std::move(f); }
  void onDataChannel(std::function<void(net::DataChannelPtr)> f) override {
    remoteCh_ = std::move(f);
  }
  base::Result<net::SessionDescription> createOffer() override {
    return net::SessionDescription{"offer", "v=0 fake offer"};
  }
  base::Result<net::SessionDescription> createAnswer() override { return base::fail("no"); }
  base::Status setLocalDescription(const net::SessionDescription&) override { return base::ok(); }
  base::Status setRemoteDescription(const net::SessionDescription& d) override {
    std::lock_guard lock(mu);
    remote.push_back(d);
    return base::ok();
  }
  base::Result<net::SessionDescription> localDescription() override {
    return net::SessionDescription{"offer", "v=0 fake offer"};
  }
  base::Status addRemoteCandidate(const net::IceCandidate& c) override {
    std::lock_guard lock(mu);
    candidates.push_back(c);
    return base::ok();
  }
  base::Result<net::IceStats> iceStats() override { return stats; }
  net::PeerState state() const override { return net::PeerState::New; }
  void close() override { ++closes; }

  // Engine side.
  void setState(net::PeerState s) {
    if (state_) state_(s);
  }
  void emitCandidate(const std::string& line) {
    if (localCand_) localCand_(net::IceCandidate{line, "0", 0, "u"});
  }
  void remoteChannel(net::DataChannelPtr ch) {
    if (remoteCh_) remoteCh_(std::move(ch));
  }
  std::shared_ptr<FakeChannel> channel(const std::string& label) {
    std::lock_guard lock(mu);
    for (auto& c : channels) {
      if (c->label() == label) return c;
    }
    return nullptr;
  }
  std::vector<std::string> labels() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& c : channels) out.push_back(c->label());
    return out;
  }

 private:
  std::function<void(net::IceCandidate)> localCand_;
  std::function<void(net::PeerState)> state_;
  std::function<void(net::DataChannelPtr)> remoteCh_;
};

class FakeRtc final : public net::RtcFactory {
 public:
  Inbox<std::shared_ptr<FakePeer>> peers;
  std::atomic<int> made{0};
  base::Result<net::PeerConnectionPtr> createPeerConnection(
      const std::vector<net::IceServer>& ice) override {
    auto p = std::make_shared<FakePeer>(ice);
    ++made;
    peers.push(p);
    return p;
  }
};

// ---- platform -------------------------------------------------------------------------------

class NoCaptureScreen final : public platform::Screen {
 public:
  base::Result<platform::Image> capture(const platform::Rect&) override {
    return base::fail("sin captura en las pruebas");
  }
  std::vector<platform::Monitor> monitors() override {
    return {platform::Monitor{0, 0, 1920, 1080, true},
            platform::Monitor{1920, 0, 1280, 1024, false}};
  }
};

class FakeInput final : public platform::Input {
 public:
  std::atomic<int> releases{0};
  std::atomic<int> locks{0};
  std::optional<std::string> lockError;
  std::atomic<int> moves{0};
  std::atomic<int> keys{0};
  std::atomic<int> sases{0};
  // Every injection fails with this text while it is set (a refused SendInput, a lost display).
  std::string injectError;  // set before the session starts
  base::Status mouseMove(int, int) override {
    ++moves;
    return injected();
  }
  base::Status mouseButton(int, bool) override { return injected(); }
  base::Status wheel(int, int) override { return injected(); }
  base::Status key(std::string_view, bool) override {
    ++keys;
    return injected();
  }
  base::Status injected() const {
    if (injectError.empty()) return base::ok();
    return base::fail(injectError);
  }
  void releaseAll() override { ++releases; }
  base::Status sas() override {
    ++sases;
    return base::ok();
  }
  base::Status lock() override {
    ++locks;
    if (lockError) return base::fail(*lockError);
    return base::ok();
  }
};

}  // namespace tolvo::app::testing
