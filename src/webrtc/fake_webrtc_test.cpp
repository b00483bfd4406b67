#include "webrtc/fake_webrtc.h"

#include <gtest/gtest.h>

namespace tolvo::net {
namespace {

TEST(FakeWebRtc, ChannelKeepsEarlyEventsAndRefusesSendsUntilOpen) {
  FakePeerConnection pc;
  auto made = pc.createDataChannel("input", {});
  ASSERT_TRUE(made);
  auto ch = pc.channel("input");
  ASSERT_TRUE(ch);
  EXPECT_FALSE((*made)->sendText("pronto"));
  ch->open();
  ch->receive({false, "hola"});
  std::vector<std::string> events;
  (*made)->onOpen([&] { events.push_back("open"); });
  (*made)->onMessage([&](ChannelMessage m) { events.push_back("msg " + m.data); });
  EXPECT_EQ(events, (std::vector<std::string>{"open", "msg hola"}));
  ASSERT_TRUE((*made)->sendText("ok"));
  ASSERT_EQ(ch->sent().size(), 1u);
  EXPECT_EQ(ch->sent()[0].data, "ok");

  int lows = 0;
  (*made)->setBufferedAmountLowThreshold(100);
  (*made)->onBufferedAmountLow([&] { ++lows; });
  ch->setBufferedAmount(500);
  ch->setBufferedAmount(100);
  ch->setBufferedAmount(50);
  EXPECT_EQ(lows, 1);

  bool closed = false;
  (*made)->onClose([&] { closed = true; });
  ch->remoteClose();
  EXPECT_TRUE(closed);
  EXPECT_EQ((*made)->state(), ChannelState::Closed);
}

TEST(FakeWebRtc, ConnectionRecordsAndRaisesWhatTheTestSays) {
  FakePeerConnection pc;
  pc.failChannel("audio");
  EXPECT_FALSE(pc.createDataChannel("audio", {.ordered = false, .maxRetransmits = 0}));
  EXPECT_EQ(pc.channelCount(), 0u);
  pc.remoteChannel(std::make_shared<FakeDataChannel>("tcp:22"));
  std::vector<std::string> labels;
  pc.onDataChannel([&](DataChannelPtr c) { labels.push_back(c->label()); });
  EXPECT_EQ(labels, (std::vector<std::string>{"tcp:22"}));
  std::vector<PeerState> states;
  pc.onStateChange([&](PeerState s) { states.push_back(s); });
  pc.changeState(PeerState::Connected);
  pc.close();
  pc.close();
  EXPECT_EQ(states, (std::vector<PeerState>{PeerState::Connected, PeerState::Closed}));
  EXPECT_EQ(pc.closeCount(), 2);
  ASSERT_TRUE(pc.addRemoteCandidate({"candidate:1 1 udp 1 10.0.0.1 9 typ host", "0", 0, "u"}));
  EXPECT_EQ(pc.remoteCandidates().size(), 1u);
}

}  // namespace
}  // namespace tolvo::net
