// The engine: libwebrtc's three threads and a peer-connection factory without any media engine
// (data channels only), with our SCTP and ICE-controller pieces plugged in.
#include <api/create_peerconnection_factory.h>
#include <api/peer_connection_interface.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <rtc_base/logging.h>
#include <rtc_base/ssl_adapter.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "webrtc/webrtc_internal.h"

namespace tolvo::net {

namespace engine {
namespace {

// libwebrtc's own warnings and errors, into our log.
class LogForwarder : public rtc::LogSink {
 public:
  explicit LogForwarder(base::LoggerPtr log) : log_(std::move(log)) {}
  void OnLogMessage(const std::string& msg) override { write(msg, rtc::LS_WARNING); }
  void OnLogMessage(const std::string& msg, rtc::LoggingSeverity sev) override { write(msg, sev); }

 private:
  void write(std::string_view msg, rtc::LoggingSeverity sev) {
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.remove_suffix(1);
    if (sev >= rtc::LS_ERROR) {
      log_->error("motor WebRTC", {{"detalle", msg}});
    } else {
      log_->warn("motor WebRTC", {{"detalle", msg}});
    }
  }
  base::LoggerPtr log_;
};

class Factory final : public RtcFactory, public std::enable_shared_from_this<Factory> {
 public:
  Factory(base::LoggerPtr log, RtcSettings settings)
      : log_(std::move(log)), settings_(settings), forwarder_(log_) {}

  bool onOwnThread() const {
    return (network_ && network_->IsCurrent()) || (worker_ && worker_->IsCurrent()) ||
           (signaling_ && signaling_->IsCurrent());
  }

  ~Factory() override {
    // The factory's last reference goes on its own threads; then they stop (and join).
    pcf_ = nullptr;
    if (forwarding_) rtc::LogMessage::RemoveLogToStream(&forwarder_);
    signaling_.reset();
    worker_.reset();
    network_.reset();
  }

  base::Status start() {
    static std::once_flag ssl;
    std::call_once(ssl, [] {
      rtc::InitializeSSL();
      // This build of libwebrtc prints its informational log on standard error; what matters of
      // it reaches our log through the forwarder below.
      rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    });
    // With any log stream attached, this build formats every message of every severity before
    // filtering (the data channel logs a few per packet): a large share of a busy stream's CPU.
    // So the engine's own warnings reach our log only when asked for.
    if (settings_.engineLog || std::getenv("TOLVO_WEBRTC_LOG") != nullptr) {
      rtc::LogMessage::AddLogToStream(&forwarder_, rtc::LS_WARNING);
      forwarding_ = true;
    }

    network_ = rtc::Thread::CreateWithSocketServer();
    worker_ = rtc::Thread::Create();
    signaling_ = rtc::Thread::Create();
    network_->SetName("webrtc-red", nullptr);
    worker_->SetName("webrtc-trabajo", nullptr);
    signaling_->SetName("webrtc-senal", nullptr);
    if (!network_->Start() || !worker_->Start() || !signaling_->Start()) {
      return base::fail("no se pudieron arrancar los hilos de WebRTC");
    }
    controllers_ = engine::makeRelayWaitControllers(settings_.relayMinWait);

    webrtc::PeerConnectionFactoryDependencies deps;
    deps.network_thread = network_.get();
    deps.worker_thread = worker_.get();
    deps.signaling_thread = signaling_.get();
    deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
    deps.sctp_factory = engine::makeSctpFactory(network_.get(), settings_);
    pcf_ = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
    if (!pcf_) return base::fail("no se pudo crear la fábrica de conexiones WebRTC");
    return base::ok();
  }

  base::Result<PeerConnectionPtr> createPeerConnection(
      const std::vector<IceServer>& iceServers) override {
    webrtc::PeerConnectionInterface::RTCConfiguration config;
    config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    for (const auto& s : iceServers) {
      webrtc::PeerConnectionInterface::IceServer server;
      server.urls = s.urls;
      server.username = s.username;
      server.password = s.credential;
      config.servers.push_back(std::move(server));
    }
    auto peer = std::make_shared<Peer>(signaling_.get(), network_.get(), shared_from_this());
    webrtc::PeerConnectionDependencies deps(peer.get());
    deps.ice_transport_factory = engine::makeIceTransportFactory(controllers_.get());
    auto r = pcf_->CreatePeerConnectionOrError(config, std::move(deps));
    if (!r.ok()) {
      return base::fail(std::string("no se pudo crear la conexión WebRTC: ") + r.error().message());
    }
    peer->attach(r.MoveValue());
    return peer;
  }

 private:
  base::LoggerPtr log_;
  RtcSettings settings_;
  LogForwarder forwarder_;
  bool forwarding_ = false;
  std::unique_ptr<rtc::Thread> network_, worker_, signaling_;
  // Lives as long as the factory: every ICE transport keeps a pointer to it.
  std::unique_ptr<cricket::IceControllerFactoryInterface> controllers_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> pcf_;
};

// The engine's threads cannot be stopped from one of themselves. When the last reference to the
// factory goes on one of them (a channel released after its close, a handler dropped there), the
// teardown moves to a thread of its own; those threads are joined when the process ends.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper r;
    return r;
  }
  void destroy(Factory* f) {
    std::lock_guard lock(mu_);
    std::erase_if(threads_, [](const Slot& s) { return s.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::jthread([f, done] {
                          delete f;
                          *done = true;
                        }),
                        done});
  }

 private:
  struct Slot {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Slot> threads_;  // guarded by mu_
};

void destroyFactory(Factory* f) {
  if (f->onOwnThread()) {
    Reaper::instance().destroy(f);
  } else {
    delete f;
  }
}

}  // namespace
}  // namespace engine

base::Result<std::shared_ptr<RtcFactory>> makeRtcFactory(base::LoggerPtr log,
                                                         RtcSettings settings) {
  if (!log) log = base::discardLogger();
  // Made before any factory, so that it is destroyed (joining what it runs) after them all.
  engine::Reaper::instance();
  std::shared_ptr<engine::Factory> f(new engine::Factory(std::move(log), settings),
                                     engine::destroyFactory);
  if (auto st = f->start(); !st) return std::unexpected(st.error());
  return f;
}

}  // namespace tolvo::net
