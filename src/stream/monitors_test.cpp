#include "stream/monitors.h"

#include "stream/monitors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "stream/stream_test_util.h"

namespace tolvo::stream {
namespace {

using platform::Monitor;
using platform::Rect;
using testing::StreamRig;

const std::vector<Monitor> kTwo{{0, 0, 1920, 1080, true}, {1920, -200, 1280, 1024, false}};

TEST(MonitorSelection, AreaFollowsTheSelection) {
  MonitorSelection m(kTwo);
  EXPECT_EQ(m.area(), (Rect{0, 0, 1920, 1080}));
  EXPECT_TRUE(m.select(1));
  EXPECT_EQ(m.area(), (Rect{1920, -200, 3200, 824}));
  EXPECT_TRUE(m.select(-1));
  EXPECT_EQ(m.area(), (Rect{0, -200, 3200, 1080}));
  EXPECT_EQ(MonitorSelection().area(), Rect{});
}

TEST(MonitorSelection, InvalidIndexKeepsTheSelection) {
  MonitorSelection m(kTwo);
  ASSERT_TRUE(m.select(1));
  for (int bad : {5, 2, -2}) {
    EXPECT_FALSE(m.select(bad)) << bad;
    EXPECT_EQ(m.selected(), 1);
  }
}

TEST(MonitorSelection, UpdateNoticesAnyFieldAndFixesAGoneSelection) {
  MonitorSelection m(kTwo);
  EXPECT_FALSE(m.update(kTwo));
  auto moved = kTwo;
  moved[1].primary = true;
  EXPECT_TRUE(m.update(moved));

  ASSERT_TRUE(m.select(1));
  EXPECT_TRUE(m.update({kTwo[0]}));  // the selected monitor was unplugged
  EXPECT_EQ(m.selected(), 0);

  ASSERT_TRUE(m.update(kTwo));
  ASSERT_TRUE(m.select(-1));
  EXPECT_TRUE(m.update({kTwo[0]}));  // "all monitors" stays all monitors
  EXPECT_EQ(m.selected(), -1);
}

TEST(MonitorSelection, MessageListsEveryMonitorAndTheSelection) {
  MonitorSelection m(kTwo);
  EXPECT_EQ(base::dumpJson(m.message()),
            R"({"list":[{"h":1080,"primary":true,"w":1920,"x":0,"y":0},)"
            R"({"h":1024,"primary":false,"w":1280,"x":1920,"y":-200}],"sel":0,"t":"monitors"})");
  EXPECT_EQ(base::dumpJson(MonitorSelection().message()),
            R"({"list":null,"sel":0,"t":"monitors"})");
}

TEST(MonitorSelection, FramePixelsMapToTheCentreOfTheirDesktopBlock) {
  MonitorSelection m;
  EXPECT_EQ(toDesktop(m.mapping(), 10, 20), std::make_pair(10, 20));  // before the first frame
  m.setMapping({-1920, 0, 2.0, 2.0});
  EXPECT_EQ(toDesktop(m.mapping(), 10, 20), std::make_pair(-1899, 41));
  m.setMapping({100, 50, 1.0, 1.0});
  EXPECT_EQ(toDesktop(m.mapping(), 10, 20), std::make_pair(110, 70));
}

TEST(PeerMonitors, SelectingAMissingMonitorStillAnswersWithTheList) {
  StreamRig rig;
  rig.screen->mons = kTwo;
  PeerStream& p = rig.make();  // the initial list comes from the shared screen
  EXPECT_EQ(p.monitors().list(), kTwo);
  p.selectMonitor(5);
  auto msgs = rig.sentOfType("monitors");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["sel"], 0);
  EXPECT_EQ(msgs[0]["list"].size(), 2u);
  p.selectMonitor(-1);
  msgs = rig.sentOfType("monitors");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1]["sel"], -1);
  EXPECT_EQ(p.area(), (Rect{0, -200, 3200, 1080}));
}

TEST(PeerMonitors, CheckSendsTheListOnlyWhenItChanged) {
  StreamRig rig;
  rig.screen->mons = kTwo;
  PeerStream& p = rig.make();
  EXPECT_FALSE(p.checkMonitors());
  EXPECT_TRUE(rig.sentOfType("monitors").empty());
  rig.screen->mons = {kTwo[0]};
  EXPECT_TRUE(p.checkMonitors());
  auto msgs = rig.sentOfType("monitors");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["list"].size(), 1u);
}

}  // namespace
}  // namespace tolvo::stream

namespace tolvo::stream {
namespace {

TEST(SharedScreen, PeersCaptureOneAtATimeIntoTheirOwnBuffers) {
  // The fake screen has one picture buffer, like a real one: each capture overwrites it. Two
  // peers capturing different monitors at once must each get their own monitor's colour, and
  // never two captures may run together.
  auto screen = std::make_shared<testing::FakeScreen>();
  screen->mons = {{0, 0, 256, 128, true}, {256, 0, 256, 128, false}};
  std::atomic<int> inFlight{0};
  std::atomic<bool> overlapped{false};
  screen->onCapture = [&](const Rect&) {
    if (inFlight.fetch_add(1) != 0) overlapped = true;
    std::this_thread::yield();
    inFlight.fetch_sub(1);
  };
  screen->draw = [](codec::testing::Picture& p, const Rect& r) {
    p.fill(0, 0, p.width, p.height, r.x0 == 0 ? 0x112233 : 0x445566);
  };
  SharedScreen shared(screen, 2);
  std::atomic<int> wrong{0};
  auto peer = [&](int monitor, std::uint8_t red) {
    Frame buf;
    const Rect r = screen->mons[std::size_t(monitor)].rect();
    for (int i = 0; i < 300; ++i) {
      auto img = shared.captureInto(buf, r, 128, 64);
      if (!img || img->at(127, 63)[0] != red) ++wrong;
    }
  };
  {
    std::jthread a(peer, 0, std::uint8_t(0x11));
    std::jthread b(peer, 1, std::uint8_t(0x44));
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(screen->captured.size(), 600u);
}

}  // namespace
}  // namespace tolvo::stream
