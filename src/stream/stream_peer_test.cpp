// The per-peer state around the stream: quality mode, relay route, economy announcements, plain
// desktop, viewer size.
#include <gtest/gtest.h>

#include <thread>

#include "stream/stream_test_util.h"

namespace tolvo::stream {
namespace {

using namespace std::chrono_literals;
using testing::StreamRig;

TEST(PeerStreamQuality, UnknownOrUnchangedModeChangesAndLogsNothing) {
  StreamRig rig;
  PeerStream& p = rig.make();
  p.setQuality("auto");  // from unset: a change
  ASSERT_EQ(rig.logLines().size(), 1u);
  EXPECT_NE(rig.logLines()[0].find("msg=\"calidad de imagen\" calidad=auto"), std::string::npos)
      << rig.logLines()[0];
  rig.clearInput();

  for (const char* same : {"auto", "turbo", "", "FAST"}) p.setQuality(same);
  EXPECT_EQ(rig.logLines().size(), 1u);
  EXPECT_TRUE(rig.sentOfType("eco").empty());
  EXPECT_EQ(p.mode(), QualityMode::Auto);

  p.setQuality("fast");
  EXPECT_EQ(p.mode(), QualityMode::Fast);
  EXPECT_EQ(rig.logLines().size(), 2u);
  EXPECT_EQ(p.currentQuality(), qualityProfile(QualityMode::Fast));
}

TEST(PeerStreamQuality, RelayRouteForcesProfilesAndAnnouncesEconomy) {
  StreamRig rig;
  PeerStream& p = rig.make();

  p.checkRelay();  // no pair selected yet: nothing at all
  EXPECT_TRUE(rig.sentOfType("eco").empty());
  EXPECT_TRUE(rig.logLines().empty());

  rig.pair = "host/relay";
  p.checkRelay();
  EXPECT_TRUE(p.relay());
  ASSERT_EQ(rig.logLines().size(), 1u);
  EXPECT_NE(rig.logLines()[0].find("msg=\"ruta de la sesión\" pareja=host/relay relay=true"),
            std::string::npos)
      << rig.logLines()[0];
  auto eco = rig.sentOfType("eco");
  ASSERT_EQ(eco.size(), 1u);
  EXPECT_EQ(eco[0], (base::Json{{"t", "eco"}, {"on", true}, {"kbps", 1500}}));
  EXPECT_EQ(p.currentQuality().maxKbps, 1500);
  EXPECT_EQ(p.currentQuality().interval, 83ms);

  p.checkRelay();  // unchanged route: no log, no repeated announcement
  EXPECT_EQ(rig.logLines().size(), 1u);
  EXPECT_EQ(rig.sentOfType("eco").size(), 1u);

  p.setQuality("fast");
  EXPECT_EQ(p.currentQuality().maxKbps, 1000);
  p.setQuality("sharp");
  EXPECT_EQ(p.currentQuality().maxKbps, 4000);
  EXPECT_EQ(p.currentQuality().normal, 92);
  eco = rig.sentOfType("eco");
  ASSERT_EQ(eco.size(), 2u);  // off once, for fast; sharp keeps it off
  EXPECT_EQ(eco[1]["on"], false);

  p.setQuality("auto");
  eco = rig.sentOfType("eco");
  ASSERT_EQ(eco.size(), 3u);
  EXPECT_EQ(eco[2]["on"], true);

  rig.pair = "srflx/host";
  p.checkRelay();
  EXPECT_FALSE(p.relay());
  EXPECT_EQ(p.currentQuality(), qualityProfile(QualityMode::Auto));
  eco = rig.sentOfType("eco");
  ASSERT_EQ(eco.size(), 4u);
  EXPECT_EQ(eco[3]["on"], false);
}

TEST(PeerStreamQuality, DirectRouteIsAnnouncedOnceAsEconomyOff) {
  StreamRig rig;
  PeerStream& p = rig.make();
  rig.pair = "host/host";
  p.checkRelay();
  p.checkRelay();
  EXPECT_TRUE(rig.logLines().empty());  // the route did not change from "not relayed"
  auto eco = rig.sentOfType("eco");
  ASSERT_EQ(eco.size(), 1u);
  EXPECT_EQ(eco[0]["on"], false);
}

TEST(PeerStreamQuality, NoEconomyMessageWithoutAnInputChannel) {
  StreamRig rig;
  rig.hasInput = false;
  PeerStream& p = rig.make();
  rig.pair = "relay/relay";
  p.checkRelay();
  EXPECT_TRUE(rig.sentOfType("eco").empty());
  rig.hasInput = true;  // nothing was recorded as announced, so the next check tells
  p.checkRelay();
  EXPECT_EQ(rig.sentOfType("eco").size(), 1u);
}

TEST(PeerStreamQuality, WatchRelayChecksEveryTwoSeconds) {
  StreamRig rig;
  PeerStream& p = rig.make();
  rig.pair = "host/relay";
  std::stop_source stop;
  // The fake clock jumps at each sleep, so the first check comes at once.
  std::jthread watcher([&](std::stop_token) { p.watchRelay(stop.get_token()); });
  ASSERT_TRUE([&] {
    for (int i = 0; i < 5000 && rig.sentOfType("eco").empty(); ++i)
      std::this_thread::sleep_for(1ms);
    return !rig.sentOfType("eco").empty();
  }());
  stop.request_stop();
  watcher.join();
  EXPECT_TRUE(p.relay());
  EXPECT_GE(rig.clock->elapsed(), 2s);
}

class CountingPlain final : public platform::PlainDesktop {
 public:
  int acquired = 0;
  int released = 0;
  void acquire() override { ++acquired; }
  void release() override { ++released; }
};

TEST(PeerStreamPlain, HoldsThePlainDesktopOncePerPeer) {
  StreamRig rig;
  auto plain = std::make_shared<CountingPlain>();
  rig.plain = plain;
  PeerStream& p = rig.make();
  p.setPlain(false);  // not held: nothing to give back
  p.setPlain(true);
  p.setPlain(true);
  EXPECT_EQ(plain->acquired, 1);
  p.setPlain(false);
  p.setPlain(false);
  EXPECT_EQ(plain->released, 1);

  p.setPlain(true);
  rig.done.request_stop();  // the peer closes: it gives the desktop back...
  p.setPlain(false);
  EXPECT_EQ(plain->released, 2);
  p.setPlain(true);  // ...and a late "wallpaper" command cannot take it again
  EXPECT_EQ(plain->acquired, 2);
}

TEST(PeerStreamView, ViewerSizeIsClamped) {
  StreamRig rig;
  rig.screen->mons = {{0, 0, 3840, 2160, true}};
  PeerStream& p = rig.make();
  p.setView(100000, -5);  // 16384 and unknown: the area goes out at full size
  StreamLoop loop(p, rig.sink);
  rig.clock->advance(33ms);
  ASSERT_TRUE(loop.tick());
  EXPECT_EQ(p.monitors().mapping().scaleX, 1.0);
  p.setView(1280, 720);
  rig.clock->advance(33ms);
  ASSERT_TRUE(loop.tick());
  EXPECT_EQ(p.monitors().mapping().scaleX, 3.0);
}

}  // namespace
}  // namespace tolvo::stream
