// The factory's own behaviour: lifetimes across threads, refused configurations, its log.
#include <gtest/gtest.h>

#include "webrtc/peer_test_util.h"
#include "webrtc/webrtc.h"

using namespace std::chrono_literals;

namespace tolvo::net {
namespace {

TEST(PeerLifetime, LastReferencesMayGoOnTheEngineThread) {
  TOLVO_NEEDS_PRIVATE_NETWORK();
  auto f = makeRtcFactory(base::discardLogger());
  ASSERT_TRUE(f);
  auto a = (*f)->createPeerConnection({});
  auto b = (*f)->createPeerConnection({});
  ASSERT_TRUE(a && b);
  auto ch = (*a)->createDataChannel("input");
  ASSERT_TRUE(ch);
  testing::Inbox<int> remoteOpen;
  (*b)->onDataChannel([&](DataChannelPtr rc) { rc->onOpen([&] { remoteOpen.push(1); }); });
  {
    testing::CandidateLink link(*a, *b);
    ASSERT_NO_FATAL_FAILURE(testing::negotiate(**a, **b, link));
    ASSERT_TRUE(testing::eventually([&] { return (*ch)->state() == ChannelState::Open; }));
    // A close must not overtake the remote side's open: the closing handshake needs its channel.
    ASSERT_TRUE(remoteOpen.pop());
  }
  (*b)->onDataChannel(nullptr);
  // After this, the close handler holds the only references to the factory, both connections and
  // the channel; it is dropped on the engine's signalling thread once the close is delivered.
  auto done = std::make_shared<testing::Inbox<int>>();
  (*ch)->onClose([f = *f, a = *a, b = *b, c = *ch, done] { done->push(1); });
  DataChannelPtr channel = *ch;
  std::weak_ptr<RtcFactory> factoryLeft = *f;
  f->reset();
  a->reset();
  b->reset();
  ch->reset();
  channel->close();
  const auto afterClose = channel->state();
  channel.reset();
  ASSERT_TRUE(done->pop()) << "state after close(): " << stateName(afterClose);
  EXPECT_TRUE(testing::eventually([&] { return factoryLeft.expired(); }))
      << "the handler's references were never dropped";
  // The teardown ran somewhere safe: a new factory works as before.
  auto again = makeRtcFactory(base::discardLogger());
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->createPeerConnection({}));
}

}  // namespace
}  // namespace tolvo::net

namespace tolvo::net {
namespace {

TEST(RtcFactoryTest, MalformedIceServersAreRefusedWithTheirReason) {
  TOLVO_NEEDS_PRIVATE_NETWORK();
  auto f = makeRtcFactory(base::discardLogger());
  ASSERT_TRUE(f) << f.error().text();
  for (const auto& servers : std::vector<std::vector<IceServer>>{
           {IceServer{{"http://10.213.0.1:3478"}, "", ""}},
           {IceServer{{"turn:10.213.0.1:3478"}, "", ""}},  // TURN without credentials
           {IceServer{{"stun:"}, "", ""}},
       }) {
    auto pc = (*f)->createPeerConnection(servers);
    ASSERT_FALSE(pc) << servers[0].urls[0];
    EXPECT_NE(pc.error().text().find("no se pudo crear la conexión WebRTC: "), std::string::npos)
        << pc.error().text();
  }
  auto good = (*f)->createPeerConnection(
      {IceServer{{"stun:10.213.0.1:3478", "turn:10.213.0.1:3478?transport=udp"}, "u", "p"}});
  EXPECT_TRUE(good) << good.error().text();
}

}  // namespace
}  // namespace tolvo::net

namespace tolvo::net {
namespace {

TEST(RtcFactoryTest, EngineWarningsReachOurLogWhenAskedFor) {
  TOLVO_NEEDS_PRIVATE_NETWORK();
  auto lines = std::make_shared<testing::Inbox<std::string>>();
  auto log = base::textLogger([lines](std::string_view l) { lines->push(std::string(l)); });
  RtcSettings settings;
  settings.engineLog = true;
  auto f = makeRtcFactory(log, settings);
  ASSERT_TRUE(f);
  auto pc = (*f)->createPeerConnection({});
  ASSERT_TRUE(pc);
  // An answer with no offer out: libwebrtc refuses it and says so in its own log.
  auto other = (*f)->createPeerConnection({});
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->createDataChannel("input"));
  auto offer = (*other)->createOffer();
  ASSERT_TRUE(offer);
  EXPECT_FALSE((*pc)->setRemoteDescription({"answer", offer->sdp}));
  bool seen = false;
  while (auto l = lines->pop(2s)) {
    if (l->find("msg=\"motor WebRTC\"") != std::string::npos &&
        l->find("detalle=") != std::string::npos) {
      seen = true;
      break;
    }
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace tolvo::net
