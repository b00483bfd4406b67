// ICE controllers that give direct routes a head start: a relayed candidate pair may be neither
// selected nor nominated until a minimum time after the first pair was formed. A relay answers
// its checks quickly and would otherwise win over a direct route that needs a few more round
// trips (through a NAT, say), costing the session its direct path.
//
// The controller wraps libwebrtc's own and only filters its choices; when it holds a relayed
// pair back it asks the transport to look again when the wait ends.
#include <p2p/base/basic_ice_controller.h>
#include <p2p/base/connection.h>
#include <p2p/base/default_ice_transport_factory.h>
#include <p2p/base/p2p_transport_channel.h>
#include <p2p/base/port.h>
#include <rtc_base/time_utils.h>

#include "webrtc/webrtc_internal.h"

namespace tolvo::net::engine {

namespace {

bool relayed(const cricket::Connection* c) {
  return c->local_candidate().type() == cricket::RELAY_PORT_TYPE ||
         c->remote_candidate().type() == cricket::RELAY_PORT_TYPE;
}

class RelayWaitController : public cricket::IceControllerInterface {
 public:
  RelayWaitController(const cricket::IceControllerFactoryArgs& args, std::int64_t minWaitMs)
      : inner_(args), minWaitMs_(minWaitMs) {}

  void SetIceConfig(const cricket::IceConfig& config) override { inner_.SetIceConfig(config); }
  void SetSelectedConnection(const cricket::Connection* c) override {
    inner_.SetSelectedConnection(c);
  }
  void AddConnection(const cricket::Connection* c) override {
    if (firstPairMs_ == 0) firstPairMs_ = rtc::TimeMillis();
    inner_.AddConnection(c);
  }
  void OnConnectionDestroyed(const cricket::Connection* c) override {
    inner_.OnConnectionDestroyed(c);
  }
  rtc::ArrayView<const cricket::Connection*> connections() const override {
    return inner_.connections();
  }
  bool HasPingableConnection() const override { return inner_.HasPingableConnection(); }
  PingResult SelectConnectionToPing(int64_t lastPingSentMs) override {
    return inner_.SelectConnectionToPing(lastPingSentMs);
  }
  bool GetUseCandidateAttr(const cricket::Connection* c, cricket::NominationMode mode,
                           cricket::IceMode remoteMode) const override {
    // Nominating is accepting: a held-back relay is not nominated either.
    if (relayed(c) && remainingMs() > 0) return false;
    return inner_.GetUseCandidateAttr(c, mode, remoteMode);
  }
  const cricket::Connection* FindNextPingableConnection() override {
    return inner_.FindNextPingableConnection();
  }
  void MarkConnectionPinged(const cricket::Connection* c) override {
    inner_.MarkConnectionPinged(c);
  }
  SwitchResult ShouldSwitchConnection(cricket::IceSwitchReason reason,
                                      const cricket::Connection* c) override {
    return filter(inner_.ShouldSwitchConnection(reason, c));
  }
  SwitchResult SortAndSwitchConnection(cricket::IceSwitchReason reason) override {
    return filter(inner_.SortAndSwitchConnection(reason));
  }
  std::vector<const cricket::Connection*> PruneConnections() override {
    return inner_.PruneConnections();
  }

 private:
  std::int64_t remainingMs() const {
    if (firstPairMs_ == 0) return minWaitMs_;
    return std::max<std::int64_t>(0, firstPairMs_ + minWaitMs_ - rtc::TimeMillis());
  }

  SwitchResult filter(SwitchResult r) const {
    if (!r.connection || !*r.connection || !relayed(*r.connection)) return r;
    const auto left = remainingMs();
    if (left <= 0) return r;
    r.connection = absl::nullopt;
    r.recheck_event.emplace(cricket::IceSwitchReason::ICE_CONTROLLER_RECHECK,
                            static_cast<int>(left) + 1);
    return r;
  }

  cricket::BasicIceController inner_;
  const std::int64_t minWaitMs_;
  std::int64_t firstPairMs_ = 0;  // network thread only, like the whole controller
};

class RelayWaitControllers : public cricket::IceControllerFactoryInterface {
 public:
  explicit RelayWaitControllers(std::chrono::milliseconds minWait) : minWait_(minWait) {}
  std::unique_ptr<cricket::IceControllerInterface> Create(
      const cricket::IceControllerFactoryArgs& args) override {
    return std::make_unique<RelayWaitController>(args, minWait_.count());
  }

 private:
  std::chrono::milliseconds minWait_;
};

class IceTransports : public webrtc::IceTransportFactory {
 public:
  explicit IceTransports(cricket::IceControllerFactoryInterface* controllers)
      : controllers_(controllers) {}
  rtc::scoped_refptr<webrtc::IceTransportInterface> CreateIceTransport(
      const std::string& name, int component, webrtc::IceTransportInit init) override {
    // As libwebrtc's default factory does, except that it would put its own controllers in.
    init.set_ice_controller_factory(controllers_);
    return rtc::make_ref_counted<webrtc::DefaultIceTransport>(
        cricket::P2PTransportChannel::Create(name, component, std::move(init)));
  }

 private:
  cricket::IceControllerFactoryInterface* controllers_;
};

}  // namespace

std::unique_ptr<cricket::IceControllerFactoryInterface> makeRelayWaitControllers(
    std::chrono::milliseconds minWait) {
  return std::make_unique<RelayWaitControllers>(minWait);
}

std::unique_ptr<webrtc::IceTransportFactory> makeIceTransportFactory(
    cricket::IceControllerFactoryInterface* controllers) {
  return std::make_unique<IceTransports>(controllers);
}

}  // namespace tolvo::net::engine
