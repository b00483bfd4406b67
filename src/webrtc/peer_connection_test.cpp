// Two peer connections in one process, talking over the private network of netns-run.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "webrtc/peer_test_util.h"
#include "webrtc/webrtc.h"

namespace tolvo::net {
namespace {

using namespace std::chrono_literals;
using testing::CandidateLink;
using testing::eventually;
using testing::Inbox;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  return v;
}

std::string asString(const std::vector<std::uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

class PeerPair : public ::testing::Test {
 protected:
  void SetUp() override {
    TOLVO_NEEDS_PRIVATE_NETWORK();
    auto f = makeRtcFactory(base::discardLogger());
    ASSERT_TRUE(f) << f.error().text();
    factory = *f;
    auto pa = factory->createPeerConnection({});
    auto pb = factory->createPeerConnection({});
    ASSERT_TRUE(pa && pb);
    a = *pa;
    b = *pb;
    a->onStateChange([this](PeerState s) { statesA.push(s); });
    b->onStateChange([this](PeerState s) { statesB.push(s); });
    link = std::make_unique<CandidateLink>(a, b);
  }
  void TearDown() override { closeBoth(); }

  // Ends all callbacks. Test bodies call it last: their handlers capture the body's locals, which
  // are gone by the time TearDown runs.
  void closeBoth() {
    link.reset();
    if (a) a->close();
    if (b) b->close();
  }

  DataChannelPtr channel(PeerConnection& pc, const std::string& label, ChannelOptions o = {}) {
    auto ch = pc.createDataChannel(label, o);
    EXPECT_TRUE(ch) << (ch ? "" : ch.error().text());
    return ch ? *ch : nullptr;
  }

  void connect() {
    ASSERT_NO_FATAL_FAILURE(testing::negotiate(*a, *b, *link));
    ASSERT_TRUE(eventually([&] { return a->state() == PeerState::Connected; }))
        << stateName(a->state());
    ASSERT_TRUE(eventually([&] { return b->state() == PeerState::Connected; }))
        << stateName(b->state());
  }

  std::shared_ptr<RtcFactory> factory;
  PeerConnectionPtr a, b;
  std::unique_ptr<CandidateLink> link;
  Inbox<PeerState> statesA, statesB;
};

TEST_F(PeerPair, ChannelsBothWaysCarryTextAndBinary) {
  auto input = channel(*a, "input");
  auto audio = channel(*a, "audio", {.ordered = false, .maxRetransmits = 0});
  ASSERT_TRUE(input && audio);
  EXPECT_EQ(input->label(), "input");
  EXPECT_EQ(input->state(), ChannelState::Connecting);
  Inbox<int> opened;
  input->onOpen([&] { opened.push(1); });

  // Channels that a opened, as b sees them; each echoes what it gets.
  Inbox<DataChannelPtr> atB;
  b->onDataChannel([&](DataChannelPtr ch) {
    ch->onMessage([ch](ChannelMessage m) {
      auto st = m.binary ? ch->sendBinary({reinterpret_cast<const std::uint8_t*>(m.data.data()),
                                           m.data.size()})
                         : ch->sendText("echo:" + m.data);
      EXPECT_TRUE(st) << st.error().text();
    });
    atB.push(ch);
  });
  // A channel that b opens, as a sees it.
  Inbox<DataChannelPtr> atA;
  a->onDataChannel([&](DataChannelPtr ch) { atA.push(ch); });

  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(opened.pop());
  EXPECT_EQ(input->state(), ChannelState::Open);
  std::set<std::string> labels;
  for (int i = 0; i < 2; ++i) {
    auto ch = atB.pop();
    ASSERT_TRUE(ch);
    labels.insert((*ch)->label());
  }
  EXPECT_EQ(labels, (std::set<std::string>{"audio", "input"}));

  Inbox<ChannelMessage> back;
  input->onMessage([&](ChannelMessage m) { back.push(std::move(m)); });
  const auto big = pattern(256 * 1024, 7);
  ASSERT_TRUE(input->sendText("hola ñandú"));
  ASSERT_TRUE(input->sendBinary(std::vector<std::uint8_t>{0, 1, 2, 255}));
  ASSERT_TRUE(input->sendBinary(big));
  ASSERT_TRUE(input->sendText(""));

  auto m1 = back.pop();
  ASSERT_TRUE(m1);
  EXPECT_FALSE(m1->binary);
  EXPECT_EQ(m1->data, "echo:hola ñandú");
  auto m2 = back.pop();
  ASSERT_TRUE(m2);
  EXPECT_TRUE(m2->binary);
  EXPECT_EQ(m2->data, std::string("\0\1\2\xff", 4));
  auto m3 = back.pop();
  ASSERT_TRUE(m3);
  EXPECT_TRUE(m3->binary);
  EXPECT_EQ(m3->data.size(), big.size());
  EXPECT_TRUE(m3->data == asString(big)) << "256 KiB message changed on the way";
  auto m4 = back.pop();
  ASSERT_TRUE(m4);
  EXPECT_EQ(m4->data, "echo:");

  // The other direction, on a channel that b creates after the connection is up.
  auto fromB = channel(*b, "tcp:22");
  ASSERT_TRUE(fromB);
  auto incoming = atA.pop();
  ASSERT_TRUE(incoming);
  EXPECT_EQ((*incoming)->label(), "tcp:22");
  Inbox<ChannelMessage> gotA;
  (*incoming)->onMessage([&](ChannelMessage m) { gotA.push(std::move(m)); });
  Inbox<int> openB;
  fromB->onOpen([&] { openB.push(1); });
  ASSERT_TRUE(openB.pop());
  ASSERT_TRUE(fromB->sendText("desde b"));
  const auto big2 = pattern(200 * 1024, 99);
  ASSERT_TRUE(fromB->sendBinary(big2));
  auto t = gotA.pop();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->data, "desde b");
  auto bin = gotA.pop();
  ASSERT_TRUE(bin);
  EXPECT_TRUE(bin->binary);
  EXPECT_TRUE(bin->data == asString(big2));

  // The unordered, unreliable channel still delivers on a clean link.
  Inbox<ChannelMessage> audioBack;
  audio->onMessage([&](ChannelMessage m) { audioBack.push(std::move(m)); });
  ASSERT_TRUE(eventually([&] { return audio->state() == ChannelState::Open; }));
  ASSERT_TRUE(audio->sendBinary(std::vector<std::uint8_t>{9, 8, 7}));
  auto ab = audioBack.pop();
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab->data, std::string("\x09\x08\x07", 3));
  EXPECT_EQ(link->failures(), 0);
  closeBoth();
}

TEST_F(PeerPair, CandidatesComeInJsonFormThenTheEnd) {
  auto ch = channel(*a, "input");
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(link->gathered_.pop());
  ASSERT_TRUE(link->gathered_.pop());
  auto sent = link->sentBy(0);
  ASSERT_FALSE(sent.empty());
  bool sawHost = false;
  for (const auto& c : sent) {
    EXPECT_EQ(c.candidate.rfind("candidate:", 0), 0u) << c.candidate;
    EXPECT_EQ(c.sdpMid, "0");
    EXPECT_EQ(c.sdpMLineIndex, 0);
    EXPECT_FALSE(c.usernameFragment.empty());
    auto j = toJson(c);
    for (const char* key : {"candidate", "sdpMid", "sdpMLineIndex", "usernameFragment"}) {
      EXPECT_TRUE(j.contains(key)) << key;
    }
    // Only the namespace's own addresses: loopback is never offered.
    EXPECT_EQ(c.candidate.find("127.0.0.1"), std::string::npos) << c.candidate;
    if (c.candidate.find(" typ host") != std::string::npos &&
        c.candidate.find("10.213.0.") != std::string::npos) {
      sawHost = true;
    }
  }
  EXPECT_TRUE(sawHost);
  // The remote end of candidates is accepted and changes nothing.
  EXPECT_TRUE(b->addRemoteCandidate(IceCandidate{}));
  auto desc = a->localDescription();
  ASSERT_TRUE(desc) << desc.error().text();
  EXPECT_EQ(desc->type, "offer");
  EXPECT_NE(desc->sdp.find("webrtc-datachannel"), std::string::npos);
  closeBoth();
}

TEST_F(PeerPair, PeerStatesRunFromConnectingToConnectedAndClosed) {
  auto ch = channel(*a, "input");
  ASSERT_NO_FATAL_FAILURE(connect());
  std::vector<PeerState> seen;
  while (auto s = statesA.pop(1s)) seen.push_back(*s);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), PeerState::Connecting);
  EXPECT_EQ(seen.back(), PeerState::Connected);
  a->close();
  a->close();  // idempotent
  auto last = statesA.pop();
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, PeerState::Closed);
  EXPECT_EQ(a->state(), PeerState::Closed);
  closeBoth();
}

TEST_F(PeerPair, IncomingChannelKeepsItsOpenAndEarlyMessagesUntilHandlersAreSet) {
  // No incoming-channel handler on b yet: the channel, its open and the messages that follow
  // must all wait for the handlers.
  auto ch = channel(*a, "files");
  Inbox<int> opened;
  ch->onOpen([&] { opened.push(1); });
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(opened.pop());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ch->sendText("m" + std::to_string(i)));
  ASSERT_TRUE(ch->sendBinary(pattern(100000, 3)));
  std::this_thread::sleep_for(300ms);  // let them all arrive before anyone listens

  Inbox<DataChannelPtr> incoming;
  b->onDataChannel([&](DataChannelPtr c) { incoming.push(c); });
  auto got = incoming.pop();
  ASSERT_TRUE(got);
  DataChannelPtr remote = *got;
  std::this_thread::sleep_for(100ms);
  Inbox<int> remoteOpen;
  remote->onOpen([&] { remoteOpen.push(1); });
  EXPECT_TRUE(remoteOpen.pop()) << "open before the handler was lost";
  Inbox<ChannelMessage> msgs;
  remote->onMessage([&](ChannelMessage m) { msgs.push(std::move(m)); });
  for (int i = 0; i < 5; ++i) {
    auto m = msgs.pop();
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->data, "m" + std::to_string(i));
  }
  auto bin = msgs.pop();
  ASSERT_TRUE(bin);
  EXPECT_TRUE(bin->binary);
  EXPECT_TRUE(bin->data == asString(pattern(100000, 3)));
  // Later messages go straight to the handler, after the kept ones.
  ASSERT_TRUE(ch->sendText("tarde"));
  auto late = msgs.pop();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->data, "tarde");
  closeBoth();
}

TEST_F(PeerPair, IncomingChannelIsUsableOnceItOpens) {
  // The incoming channel may still be connecting inside the callback: wait for its open there.
  auto ch = channel(*a, "tcp:3389");
  Inbox<ChannelMessage> atA;
  ch->onMessage([&](ChannelMessage m) { atA.push(std::move(m)); });
  Inbox<std::string> statesInCallback;
  b->onDataChannel([&](DataChannelPtr c) {
    statesInCallback.push(std::string(stateName(c->state())));
    c->onOpen([c] { EXPECT_TRUE(c->sendText("OK")); });
  });
  ASSERT_NO_FATAL_FAILURE(connect());
  auto st = statesInCallback.pop();
  ASSERT_TRUE(st);
  EXPECT_TRUE(*st == "connecting" || *st == "open") << *st;
  auto m = atA.pop();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "OK");
  closeBoth();
}

TEST_F(PeerPair, AChannelClosedInsideTheIncomingCallbackClosesOnBothSides) {
  // The engine refuses unknown technician channels this way, at once.
  b->onDataChannel([](DataChannelPtr c) {
    if (c->label() == "desconocido") c->close();
  });
  auto ch = channel(*a, "desconocido");
  Inbox<int> closed;
  ch->onClose([&] { closed.push(1); });
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(closed.pop());
  EXPECT_EQ(ch->state(), ChannelState::Closed);
  // The connection itself carries on.
  auto other = channel(*a, "input");
  Inbox<int> opened;
  other->onOpen([&] { opened.push(1); });
  EXPECT_TRUE(opened.pop());
  EXPECT_EQ(a->state(), PeerState::Connected);
  closeBoth();
}

TEST_F(PeerPair, BufferedAmountRisesAndTheLowEventFires) {
  auto ch = channel(*a, "screen");
  Inbox<DataChannelPtr> atB;
  b->onDataChannel([&](DataChannelPtr c) { atB.push(c); });
  Inbox<int> opened;
  ch->onOpen([&] { opened.push(1); });
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(opened.pop());
  auto remote = atB.pop();
  ASSERT_TRUE(remote);
  std::atomic<std::size_t> bytes{0};
  std::atomic<int> count{0}, outOfOrder{0};
  (*remote)->onMessage([&](ChannelMessage m) {
    if (static_cast<std::uint8_t>(m.data[0]) != static_cast<std::uint8_t>(count)) ++outOfOrder;
    bytes += m.data.size();
    ++count;
  });

  constexpr std::uint64_t kThreshold = 1024 * 1024;
  ch->setBufferedAmountLowThreshold(kThreshold);
  std::atomic<int> lows{0};
  ch->onBufferedAmountLow([&] { ++lows; });

  constexpr int kMessages = 48;  // 12 MiB, under the engine's 16 MiB send queue
  std::uint64_t peak = 0;
  for (int i = 0; i < kMessages; ++i) {
    auto msg = pattern(256 * 1024, 0);
    msg[0] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(ch->sendBinary(msg)) << i;
    peak = std::max(peak, ch->bufferedAmount());
  }
  EXPECT_GT(peak, kThreshold) << "the queue never filled; the low event proves nothing";
  ASSERT_TRUE(eventually([&] { return count == kMessages; }, 30s)) << count;
  EXPECT_EQ(bytes, std::size_t(kMessages) * 256 * 1024);
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_TRUE(eventually([&] { return lows >= 1; }));
  EXPECT_EQ(ch->bufferedAmount(), 0u);
  closeBoth();
}

TEST_F(PeerPair, AFullSendQueueRefusesInsteadOfClosing) {
  auto ch = channel(*a, "files");
  Inbox<DataChannelPtr> atB;
  b->onDataChannel([&](DataChannelPtr c) { atB.push(c); });
  ASSERT_NO_FATAL_FAILURE(connect());
  auto remote = atB.pop();
  ASSERT_TRUE(remote);
  std::atomic<int> count{0};
  (*remote)->onMessage([&](ChannelMessage) { ++count; });
  ASSERT_TRUE(eventually([&] { return ch->state() == ChannelState::Open; }));
  // The sender outruns the link by far, so 25 MiB offered at once overflows the engine's 16 MiB
  // send queue; libwebrtc would close the channel there.
  int accepted = 0;
  std::string refusal;
  for (int i = 0; i < 100 && refusal.empty(); ++i) {
    auto st = ch->sendBinary(pattern(256 * 1024, 1));
    if (st) {
      ++accepted;
    } else {
      refusal = st.error().text();
    }
  }
  ASSERT_FALSE(refusal.empty()) << "the queue never filled";
  EXPECT_NE(refusal.find("la cola de envío"), std::string::npos) << refusal;
  EXPECT_EQ(ch->state(), ChannelState::Open);
  ASSERT_TRUE(eventually([&] { return count == accepted; }, 30s)) << count << " of " << accepted;
  EXPECT_TRUE(ch->sendText("y sigue"));
  closeBoth();
}

TEST_F(PeerPair, SendRefusalsLeaveTheChannelOpen) {
  auto ch = channel(*a, "input");
  auto early = ch->sendText("antes de abrir");
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().text().find("no está abierto"), std::string::npos);
  Inbox<int> opened;
  ch->onOpen([&] { opened.push(1); });
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(opened.pop());
  // Bigger than the peer accepts: refused here, where libwebrtc would close the channel.
  auto tooBig = ch->sendBinary(pattern(256 * 1024 + 1, 1));
  ASSERT_FALSE(tooBig);
  EXPECT_NE(tooBig.error().text().find("supera el máximo"), std::string::npos)
      << tooBig.error().text();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ch->state(), ChannelState::Open);
  EXPECT_TRUE(ch->sendText("sigue abierto"));
  closeBoth();
}

TEST_F(PeerPair, CloseReachesBothSides) {
  auto ch = channel(*a, "chat");
  auto second = channel(*a, "files");
  Inbox<DataChannelPtr> atB;
  b->onDataChannel([&](DataChannelPtr c) { atB.push(c); });
  ASSERT_NO_FATAL_FAILURE(connect());
  std::map<std::string, DataChannelPtr> remote;
  for (int i = 0; i < 2; ++i) {
    auto c = atB.pop();
    ASSERT_TRUE(c);
    remote[(*c)->label()] = *c;
  }
  Inbox<std::string> closed;
  ch->onClose([&] { closed.push("a:chat"); });
  remote["chat"]->onClose([&] { closed.push("b:chat"); });
  remote["files"]->onClose([&] { closed.push("b:files"); });
  ASSERT_TRUE(eventually([&] { return ch->state() == ChannelState::Open; }));

  // A handler that holds its own channel (the usual echo shape) must not keep it alive forever.
  std::weak_ptr<DataChannel> remoteChat = remote["chat"];
  remote["chat"]->onMessage([c = remote["chat"]](ChannelMessage) {});

  ch->close();
  std::set<std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto c = closed.pop();
    ASSERT_TRUE(c) << "close events so far: " << got.size();
    got.insert(*c);
  }
  EXPECT_EQ(got, (std::set<std::string>{"a:chat", "b:chat"}));
  EXPECT_EQ(ch->state(), ChannelState::Closed);
  EXPECT_FALSE(ch->sendText("x"));
  EXPECT_EQ(remote["files"]->state(), ChannelState::Open);
  remote.erase("chat");
  EXPECT_TRUE(eventually([&] { return remoteChat.expired(); })) << "a closed channel was kept";

  // Closing the whole connection closes the remote side's channels too.
  a->close();
  auto last = closed.pop(15s);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, "b:files");
  closeBoth();
}

TEST_F(PeerPair, StatisticsNameTheSelectedPairAndEveryPairState) {
  auto ch = channel(*a, "input");
  ASSERT_NO_FATAL_FAILURE(connect());
  IceStats sa, sb;
  ASSERT_TRUE(eventually([&] {
    auto r = a->iceStats();
    if (!r) return false;
    sa = *r;
    return !sa.selectedPair.empty();
  }));
  EXPECT_EQ(sa.selectedPair, "host/host");
  auto rb = b->iceStats();
  ASSERT_TRUE(rb) << rb.error().text();
  EXPECT_EQ(rb->selectedPair, "host/host");
  ASSERT_FALSE(sa.pairs.empty());
  const std::set<std::string> states{"frozen", "waiting", "in-progress", "failed", "succeeded"};
  for (const auto& p : sa.pairs) {
    EXPECT_EQ(p.localType, "host");
    EXPECT_EQ(p.remoteType, "host");
    EXPECT_TRUE(states.count(p.state)) << p.state;
  }
  // libwebrtc shows a working pair as "in-progress" again while a keep-alive check is out, so a
  // succeeded pair shows up in most samples, not in every one.
  EXPECT_TRUE(eventually([&] {
    auto r = a->iceStats();
    if (!r) return false;
    for (const auto& p : r->pairs) {
      if (p.state == "succeeded") return true;
    }
    return false;
  }));
  closeBoth();
}

TEST_F(PeerPair, BlockingCallsRefuseToRunInsideCallbacks) {
  auto ch = channel(*a, "input");
  Inbox<std::string> errors;
  ch->onOpen([&] {
    auto r = a->iceStats();
    errors.push(r ? std::string("sin error") : r.error().text());
  });
  ASSERT_NO_FATAL_FAILURE(connect());
  auto e = errors.pop();
  ASSERT_TRUE(e);
  EXPECT_NE(e->find("devolución de llamada"), std::string::npos) << *e;
  closeBoth();
}

TEST_F(PeerPair, BadDescriptionsAndCandidatesAreErrors) {
  auto bad = a->setRemoteDescription({"answer", "esto no es SDP"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("SDP"), std::string::npos) << bad.error().text();
  auto badType = a->setRemoteDescription({"pranswer2", "v=0"});
  ASSERT_FALSE(badType);
  auto badCand = a->addRemoteCandidate({"candidate:esto no", "0", 0, ""});
  ASSERT_FALSE(badCand);
  EXPECT_NE(badCand.error().text().find("candidato ICE"), std::string::npos);
  // An answer without an offer is refused by the engine, with its reason.
  auto ch = channel(*b, "input");
  auto offer = b->createOffer();
  ASSERT_TRUE(offer);
  auto wrong = a->setLocalDescription({"answer", offer->sdp});
  EXPECT_FALSE(wrong);
  closeBoth();
}

}  // namespace
}  // namespace tolvo::net
