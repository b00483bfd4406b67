// The stream loop over a fake screen, a fake "screen" channel and a clock that jumps.
#include "stream/stream.h"

#include <gtest/gtest.h>

#include "stream/stream_test_util.h"

namespace tolvo::stream {
namespace {

using namespace std::chrono_literals;
using codec::testing::Picture;
using platform::Monitor;
using platform::Rect;
using testing::StreamRig;

// The DC entry of the first quantisation table of a JPEG run: 16 scaled by libjpeg's quality
// curve, so it tells the quality the tile went out at.
int jpegDcQuant(const std::vector<std::uint8_t>& msg) {
  for (std::size_t i = codec::kRunHeader; i + 5 < msg.size(); ++i) {
    if (msg[i] == 0xFF && msg[i + 1] == 0xDB) return msg[i + 5];
  }
  return -1;
}
int dcForQuality(int q) {
  const int scale = q < 50 ? 5000 / q : 200 - 2 * q;
  return (16 * scale + 50) / 100;
}

// Dc quantisers of the JPEG runs sent from message `from` on.
std::vector<int> jpegQualities(const testing::FakeSink& sink, std::size_t from) {
  std::vector<int> out;
  for (std::size_t i = from; i < sink.sent.size(); ++i)
    if (sink.sent[i].type == codec::kMsgJpegRun) out.push_back(jpegDcQuant(sink.sent[i].bytes));
  return out;
}

// Changes one tile per capture (tile n of the grid with fresh noise), the rest stays.
struct OneTilePerFrame {
  int n = 0;
  void operator()(Picture& p, const Rect&) {
    const int cols = (p.width + 63) / 64;
    const int tx = (n % cols) * 64;
    const int ty = (n / cols) * 64 % std::max(64, p.height - 63);
    codec::testing::fillNoise(p, std::uint32_t(1000 + n), tx, ty, std::min(64, p.width - tx),
                              std::min(64, p.height - ty));
    ++n;
  }
};

TEST(Stream, CapturesOnTheProfilesTick) {
  StreamRig rig;
  PeerStream& p = rig.make();
  std::stop_source stop;
  std::vector<std::chrono::nanoseconds> at;
  rig.screen->onCapture = [&](const Rect&) {
    at.push_back(rig.clock->elapsed());
    if (at.size() == 6) stop.request_stop();
  };
  p.run(rig.sink, stop.get_token());
  ASSERT_EQ(at.size(), 6u);
  for (std::size_t i = 0; i < at.size(); ++i) EXPECT_EQ(at[i], 33ms * (i + 1)) << i;
  EXPECT_EQ(rig.sink.count(codec::kMsgSize), 1);
  EXPECT_EQ(rig.sink.count(codec::kMsgFrameEnd), 1);  // a still picture goes out once
}

TEST(Stream, SkipsTicksWhileTheChannelHoldsMoreThan768KiB) {
  StreamRig rig;
  PeerStream& p = rig.make();
  std::stop_source stop;
  rig.sink.buffered = [&]() -> std::uint64_t {
    const int call = rig.sink.bufferedCalls;  // 1-based tick number
    if (call >= 3 && call <= 5) return 786433;
    if (call == 6) return 786432;  // exactly 768 KiB still goes
    return 0;
  };
  std::vector<std::chrono::nanoseconds> at;
  rig.screen->onCapture = [&](const Rect&) {
    at.push_back(rig.clock->elapsed());
    if (at.size() == 4) stop.request_stop();
  };
  p.run(rig.sink, stop.get_token());
  EXPECT_EQ(at, (std::vector<std::chrono::nanoseconds>{33ms, 66ms, 198ms, 231ms}));
}

TEST(Stream, EndsWhenTheChannelIsNoLongerOpen) {
  StreamRig rig;
  PeerStream& p = rig.make();
  int captures = 0;
  rig.screen->onCapture = [&](const Rect&) {
    if (++captures == 2) rig.sink.isOpen = false;
  };
  p.run(rig.sink, {});
  EXPECT_EQ(captures, 2);
}

TEST(Stream, EndsWhenThePeerCloses) {
  StreamRig rig;
  PeerStream& p = rig.make();
  int captures = 0;
  rig.screen->onCapture = [&](const Rect&) {
    if (++captures == 3) rig.done.request_stop();
  };
  p.run(rig.sink, {});
  EXPECT_EQ(captures, 3);
}

TEST(Stream, SendErrorIsLoggedAndEndsTheStream) {
  StreamRig rig;
  PeerStream& p = rig.make();
  int sends = 0;
  rig.sink.fail = [&](std::span<const std::uint8_t>) -> base::Status {
    if (++sends == 3) return base::fail("canal cerrado");
    return base::ok();
  };
  p.run(rig.sink, {});
  EXPECT_EQ(sends, 3);
  auto logs = rig.logLines();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("level=WARN msg=\"envío de pantalla\" err=\"canal cerrado\""),
            std::string::npos)
      << logs[0];
}

TEST(Stream, CaptureErrorsSkipTheTick) {
  StreamRig rig;
  PeerStream& p = rig.make();
  std::stop_source stop;
  int captures = 0;
  rig.screen->fail = true;
  rig.screen->onCapture = [&](const Rect&) {
    ++captures;
    rig.screen->fail = captures <= 3;
    if (captures == 5) stop.request_stop();
  };
  p.run(rig.sink, stop.get_token());
  EXPECT_EQ(captures, 5);
  EXPECT_EQ(rig.sink.count(codec::kMsgSize), 1);
  EXPECT_EQ(rig.sink.count(codec::kMsgFrameEnd), 1);
  EXPECT_TRUE(rig.logLines().empty());
}

TEST(Stream, ViewerSizeAndFastWidthLimitSetTheFrameSize) {
  struct Case {
    const char* mode;
    int viewW, viewH;
    int w, h;
  };
  const Case cases[] = {
      {"auto", 1280, 720, 1280, 720}, {"auto", 1300, 800, 1536, 864}, {"auto", 0, 0, 3840, 2160},
      {"fast", 0, 0, 1920, 1080},  // halved to the profile's widest frame
      {"fast", 1280, 720, 1280, 720},
  };
  for (const Case& c : cases) {
    StreamRig rig;
    rig.screen->mons = {{0, 0, 3840, 2160, true}};
    rig.sink.keepBytes = true;
    PeerStream& p = rig.make();
    p.setQuality(c.mode);
    p.setView(c.viewW, c.viewH);
    StreamLoop loop(p, rig.sink);
    rig.clock->advance(loop.nextTick() - rig.clock->now());
    ASSERT_TRUE(loop.tick());
    ASSERT_FALSE(rig.sink.sent.empty());
    const auto& size = rig.sink.sent[0].bytes;
    ASSERT_EQ(size[0], codec::kMsgSize);
    EXPECT_EQ(size[1] | size[2] << 8, c.w) << c.mode << " " << c.viewW;
    EXPECT_EQ(size[3] | size[4] << 8, c.h) << c.mode << " " << c.viewW;
    EXPECT_DOUBLE_EQ(p.monitors().mapping().scaleX, 3840.0 / c.w);
  }
}

TEST(Stream, AllMonitorsCaptureTheirUnion) {
  StreamRig rig;
  rig.screen->mons = {{0, 0, 1920, 1080, true}, {1920, -200, 1280, 1024, false}};
  PeerStream& p = rig.make();
  p.selectMonitor(-1);
  StreamLoop loop(p, rig.sink);
  rig.clock->advance(33ms);
  ASSERT_TRUE(loop.tick());
  ASSERT_EQ(rig.screen->captured.size(), 1u);
  EXPECT_EQ(rig.screen->captured[0], (Rect{0, -200, 3200, 1080}));
  EXPECT_EQ(p.monitors().mapping(), (FrameMapping{0, -200, 1.0, 1.0}));
}

TEST(Stream, UnpluggedSelectedMonitorFallsBackToTheFirstWithAFullFrame) {
  // Two monitors of one size showing the same still picture: without the forced full frame,
  // switching between them would send nothing.
  StreamRig rig;
  rig.screen->mons = {{0, 0, 640, 360, true}, {640, 0, 640, 360, false}};
  PeerStream& p = rig.make();
  p.selectMonitor(1);
  rig.clearInput();
  std::stop_source stop;
  std::chrono::nanoseconds unplugged{0};
  std::size_t sentAtUnplug = 0;
  std::optional<std::chrono::nanoseconds> fellBack;
  rig.screen->onCapture = [&](const Rect& r) {
    const auto now = rig.clock->elapsed();
    if (now >= 1s && unplugged == 0ns) {
      rig.screen->mons.pop_back();
      unplugged = now;
      sentAtUnplug = rig.sink.sent.size();
    }
    if (unplugged > 0ns && r.x0 == 0 && !fellBack) fellBack = now;
    if (fellBack && now > *fellBack) stop.request_stop();
  };
  p.run(rig.sink, stop.get_token());
  ASSERT_TRUE(fellBack);
  EXPECT_LE(*fellBack - unplugged, 2100ms);
  EXPECT_EQ(p.monitors().selected(), 0);
  auto msgs = rig.sentOfType("monitors");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["sel"], 0);
  EXPECT_EQ(msgs[0]["list"].size(), 1u);
  // Nothing went out between the first frame and the unplugging; then a whole frame.
  EXPECT_EQ(sentAtUnplug, std::size_t(rig.sink.count(codec::kMsgSize) +
                                      6 /* runs of 10 × 6 tiles */ + 1 /* frame end */));
  EXPECT_EQ(rig.sink.count(codec::kMsgFrameEnd), 2);
  EXPECT_EQ(rig.sink.count(codec::kMsgSize), 1);
}

TEST(Stream, QualityChangeRetimesTheTickerAndSendsAFullFrame) {
  StreamRig rig;
  PeerStream& p = rig.make();
  std::stop_source stop;
  std::vector<std::chrono::nanoseconds> at;
  rig.screen->onCapture = [&](const Rect&) {
    at.push_back(rig.clock->elapsed());
    if (at.size() == 3) p.setQuality("fast");
    if (at.size() == 6) stop.request_stop();
  };
  p.run(rig.sink, stop.get_token());
  // The change is picked up at the 4th tick (132 ms), which restarts the ticker at 83 ms.
  EXPECT_EQ(at, (std::vector<std::chrono::nanoseconds>{33ms, 66ms, 99ms, 132ms, 215ms, 298ms}));
  EXPECT_EQ(rig.sink.count(codec::kMsgFrameEnd), 2);  // first frame, then the full one
}

TEST(Stream, ReportsPerformanceEveryTwoSeconds) {
  StreamRig rig;
  rig.screen->mons = {{0, 0, 1280, 720, true}};
  PeerStream& p = rig.make();
  p.setView(640, 360);
  OneTilePerFrame draw;
  rig.screen->draw = std::ref(draw);
  rig.screen->onCapture = [&](const Rect&) { rig.clock->advance(4ms); };
  std::vector<std::int64_t> bytesAtReport;  // the report follows its last frame's messages
  std::stop_source stop;
  rig.onInput = [&](const base::Json& j) {
    if (j["t"] != "perf") return;
    bytesAtReport.push_back(rig.sink.bytes);
    if (bytesAtReport.size() == 2) stop.request_stop();
  };
  p.run(rig.sink, stop.get_token());
  auto perf = rig.sentOfType("perf");
  ASSERT_GE(perf.size(), 1u);
  // Ticks every 33 ms, each loop 4 ms of capture: the first loop ends at 37 ms, the 62nd at
  // 33 × 62 + 4 ms, 2013 ms later, which is the first one at least 2 s after the first.
  const double secs = 2.013;
  const base::Json& r = perf[0];
  EXPECT_EQ(r["t"], "perf");
  EXPECT_NEAR(r["fps"].get<double>(), 62 / secs, 1e-9);
  EXPECT_DOUBLE_EQ(r["cap"].get<double>(), 4.0);
  EXPECT_DOUBLE_EQ(r["enc"].get<double>(), 0.0);
  EXPECT_EQ(r["fullW"], 1280);
  EXPECT_EQ(r["fullH"], 720);
  EXPECT_EQ(r["w"], 640);
  EXPECT_EQ(r["h"], 360);
  EXPECT_NEAR(r["kbps"].get<double>(), double(bytesAtReport[0]) * 8 / 1000 / secs, 1e-6);
  // The next stretch starts at the report: 61 more loops, 2013 ms again.
  ASSERT_EQ(perf.size(), 2u);
  EXPECT_NEAR(perf[1]["fps"].get<double>(), 61 / secs, 1e-9);
  EXPECT_NEAR(perf[1]["kbps"].get<double>(),
              double(bytesAtReport[1] - bytesAtReport[0]) * 8 / 1000 / secs, 1e-6);
}

// Frame k's messages start at starts[k - 1].
struct FrameMarks {
  std::vector<std::size_t> starts;
  std::vector<int> qualities(const testing::FakeSink& sink, std::size_t frame) const {
    const std::size_t b = starts.at(frame - 1);
    const std::size_t e = frame < starts.size() ? starts[frame] : sink.sent.size();
    std::vector<int> out;
    for (std::size_t i = b; i < e; ++i)
      if (sink.sent[i].type == codec::kMsgJpegRun) out.push_back(jpegDcQuant(sink.sent[i].bytes));
    return out;
  }
  std::size_t messages(const testing::FakeSink& sink, std::size_t frame) const {
    const std::size_t e = frame < starts.size() ? starts[frame] : sink.sent.size();
    return e - starts.at(frame - 1);
  }
};

TEST(Stream, BigFrameKeepsBusyQualityFor15FramesThenStillScreenRefines) {
  StreamRig rig;  // one 1920 × 1080 monitor, viewer unknown: frames of 1920 × 1080
  rig.sink.keepBytes = true;
  PeerStream& p = rig.make();
  FrameMarks marks;
  std::stop_source stop;
  rig.screen->draw = [&](Picture& pic, const Rect&) {
    const int k = int(marks.starts.size());         // this capture's number
    if (k == 1) codec::testing::fillNoise(pic, 1);  // far above 400 KiB
    if (k >= 2 && k <= 17) codec::testing::fillNoise(pic, 100 + k, (k - 2) * 64, 0, 64, 64);
    if (k == 23) stop.request_stop();
  };
  rig.screen->onCapture = [&](const Rect&) { marks.starts.push_back(rig.sink.sent.size()); };
  p.run(rig.sink, stop.get_token());
  ASSERT_EQ(marks.starts.size(), 23u);

  const int normal = dcForQuality(80);
  const int busy = dcForQuality(50);
  auto q1 = marks.qualities(rig.sink, 1);
  ASSERT_FALSE(q1.empty());
  EXPECT_EQ(std::count(q1.begin(), q1.end(), normal), std::ptrdiff_t(q1.size()));
  for (std::size_t k = 2; k <= 16; ++k)
    EXPECT_EQ(marks.qualities(rig.sink, k), std::vector<int>{busy}) << "frame " << k;
  EXPECT_EQ(marks.qualities(rig.sink, 17), std::vector<int>{normal});
  for (std::size_t k : {18, 19, 20}) EXPECT_EQ(marks.messages(rig.sink, k), 0u) << "frame " << k;
  // Three still frames with nothing queued: the 15 tiles sent at the busy quality go again at
  // the normal one, as one run, once.
  EXPECT_EQ(marks.qualities(rig.sink, 21), std::vector<int>{normal});
  EXPECT_EQ(marks.messages(rig.sink, 21), 2u);
  EXPECT_EQ(marks.messages(rig.sink, 22), 0u);
  EXPECT_EQ(marks.messages(rig.sink, 23), 0u);
}

TEST(Stream, QueuedBytesAbove192KiBLowerTheQuality) {
  StreamRig rig;
  rig.screen->mons = {{0, 0, 320, 192, true}};
  rig.sink.keepBytes = true;
  PeerStream& p = rig.make();
  FrameMarks marks;
  std::stop_source stop;
  rig.sink.buffered = [&]() -> std::uint64_t {
    switch (rig.sink.bufferedCalls) {
      case 2:
        return kBusyBuffered + 1;
      case 3:
        return kBusyBuffered;
      default:
        return 0;
    }
  };
  rig.screen->draw = [&](Picture& pic, const Rect&) {
    const int k = int(marks.starts.size());
    codec::testing::fillNoise(pic, 7 + k, k == 1 ? 0 : 64 * k, 0, k == 1 ? 320 : 64, 64);
    if (k == 3) stop.request_stop();
  };
  rig.screen->onCapture = [&](const Rect&) { marks.starts.push_back(rig.sink.sent.size()); };
  p.run(rig.sink, stop.get_token());
  EXPECT_EQ(marks.qualities(rig.sink, 2), std::vector<int>{dcForQuality(50)});
  EXPECT_EQ(marks.qualities(rig.sink, 3), std::vector<int>{dcForQuality(80)});
}

TEST(Stream, RelayedRouteIsRateLimited) {
  StreamRig rig;
  rig.screen->mons = {{0, 0, 640, 360, true}};
  rig.sink.keepBytes = true;
  PeerStream& p = rig.make();
  rig.pair = "relay/host";
  p.checkRelay();
  p.setQuality("fast");  // 1000 kbps: 125000 bytes a second
  int k = 0;
  rig.screen->draw = [&](Picture& pic, const Rect&) { codec::testing::fillNoise(pic, ++k); };
  std::stop_source stop;
  std::int64_t at10s = -1;
  rig.screen->onCapture = [&](const Rect&) {
    if (rig.clock->elapsed() >= 10s && at10s < 0) {
      at10s = rig.sink.bytes;
      stop.request_stop();
    }
  };
  p.run(rig.sink, stop.get_token());
  ASSERT_GT(k, 1);
  const std::int64_t frame = rig.sink.bytes / k;  // every frame is fresh noise of one size
  EXPECT_LE(at10s, 125000 + 125000 * 10 + 2 * frame);
  EXPECT_GE(at10s, 125000 * 10 - 2 * frame);
  EXPECT_LT(k, 10000 / 83);  // ticks were skipped to keep the rate
  // With the bucket below a quarter, frames go out at the busy quality.
  auto qs = jpegQualities(rig.sink, 0);
  EXPECT_NE(std::find(qs.begin(), qs.end(), dcForQuality(30)), qs.end());
}

TEST(Stream, RouteChangeReloadsTheProfileAndLimiter) {
  StreamRig rig;
  PeerStream& p = rig.make();
  StreamLoop loop(p, rig.sink);
  EXPECT_EQ(loop.limiter(), nullptr);
  rig.clock->advance(33ms);
  ASSERT_TRUE(loop.tick());
  rig.pair = "srflx/relay";
  p.checkRelay();
  rig.clock->advance(33ms);
  ASSERT_TRUE(loop.tick());
  EXPECT_EQ(loop.quality(), effectiveQuality(QualityMode::Unset, true));
  ASSERT_NE(loop.limiter(), nullptr);
  EXPECT_EQ(loop.limiter()->rate(), 1500 * 1000 / 8);
  EXPECT_EQ(loop.nextTick() - rig.clock->now(), 83ms);
}

}  // namespace
}  // namespace tolvo::stream
