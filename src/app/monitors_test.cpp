#include "app/monitors.h"

#include <gtest/gtest.h>

#include "app/stream_test_util.h"

namespace tolvo::app {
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
  EXPECT_EQ(m.toDesktop(10, 20), std::make_pair(10, 20));  // before the first frame
  m.setMapping({-1920, 0, 2.0, 2.0});
  EXPECT_EQ(m.toDesktop(10, 20), std::make_pair(-1899, 41));
  m.setMapping({100, 50, 1.0, 1.0});
  EXPECT_EQ(m.toDesktop(10, 20), std::make_pair(110, 70));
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
}  // namespace tolvo::app
