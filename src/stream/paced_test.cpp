// Viewer pacing: a page that acknowledges the frames it has drawn gets at most two frames ahead
// of it, skipping to the newest picture; a page that never acknowledges gets the stream as it
// always was, byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "stream/stream.h"
#include "stream/stream_test_util.h"

namespace tolvo::stream {
namespace {

using namespace std::chrono_literals;
using codec::testing::Picture;
using platform::Rect;
using testing::StreamRig;

std::uint64_t fnv1a(const testing::FakeSink& sink) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const auto& m : sink.sent) {
    for (std::uint8_t b : m.bytes) h = (h ^ b) * 0x100000001b3ull;
    h = (h ^ 0xFFu) * 0x100000001b3ull;  // message boundary
  }
  return h;
}

// A scripted desktop of 320 × 192: flat areas and noise, then a tile a frame, a frame under
// pressure (busy quality), still frames that refine, and a resize to the viewer's size.
void scriptedDesktop(StreamRig& rig, int& k, std::stop_source& stop, int captures) {
  rig.screen->mons = {{0, 0, 320, 192, true}};
  rig.sink.keepBytes = true;
  rig.sink.buffered = [&k]() -> std::uint64_t { return k == 6 || k == 7 ? 200000 : 0; };
  rig.screen->draw = [&k, &stop, captures](Picture& pic, const Rect&) {
    ++k;
    if (k == 1) {
      codec::testing::fillNoise(pic, 3, 0, 0, 192, 128);
      for (int y = 128; y < 192; ++y)
        for (int x = 0; x < 320; ++x) pic.set(x, y, x < 160 ? 0xE01010 : 0x1040C0);
    } else if (k <= 9) {
      codec::testing::fillNoise(pic, std::uint32_t(50 + k), (k % 5) * 64, (k % 3) * 64, 64, 64);
    } else if (k == 14 || k == 15) {
      for (int y = 10; y < 20; ++y)
        for (int x = 200; x < 300; ++x) pic.set(x, y, k == 14 ? 0x000000 : 0xFFFFFF);
    }
    if (k == captures) stop.request_stop();
  };
}

TEST(Pacing, WithoutAcknowledgementsTheStreamIsByteForByteAsBefore) {
  StreamRig rig;
  int k = 0;
  std::stop_source stop;
  scriptedDesktop(rig, k, stop, 24);
  PeerStream& p = rig.make();
  int views = 0;
  rig.screen->onCapture = [&](const Rect&) {
    if (k == 18 && views++ == 0) p.setView(160, 96);  // halves the frame: a Size message
  };
  p.run(rig.sink, stop.get_token());
  ASSERT_EQ(k, 24);
  EXPECT_EQ(rig.sink.count(codec::kMsgSize), 2);
  EXPECT_GE(rig.sink.count(codec::kMsgFrameEnd), 12);
  // Recorded from the stream before pacing existed.
  EXPECT_EQ(fnv1a(rig.sink), 0xdbf4103f9af7def8ull) << std::hex << fnv1a(rig.sink);
}

// A 256 × 64 desktop (four tiles) whose tile k % 4 changes at capture k; the loop is ticked by
// hand on the profile's 33 ms.
struct PacedRig {
  StreamRig rig;
  int captures = 0;
  std::unique_ptr<StreamLoop> loop;

  PacedRig() {
    rig.screen->mons = {{0, 0, 256, 64, true}};
    rig.sink.keepBytes = true;
    rig.screen->draw = [this](Picture& pic, const Rect&) {
      ++captures;
      codec::testing::fillNoise(pic, std::uint32_t(captures), (captures % 4) * 64, 0, 64, 64);
    };
    loop = std::make_unique<StreamLoop>(rig.make(), rig.sink);
  }
  PeerStream& peer() { return *rig.peer; }
  // Frame ends sent over `n` ticks.
  int frames(int n) {
    const int before = rig.sink.count(codec::kMsgFrameEnd);
    for (int i = 0; i < n; ++i) {
      rig.clock->advance(33ms);
      EXPECT_TRUE(loop->tick());
    }
    return rig.sink.count(codec::kMsgFrameEnd) - before;
  }
};

TEST(Pacing, AnAcknowledgingViewerIsNeverMoreThanTwoFramesBehind) {
  PacedRig r;
  EXPECT_FALSE(r.peer().paced());
  EXPECT_EQ(r.frames(4), 4);  // not acknowledging yet: every tick's picture goes
  r.peer().acknowledge(2);    // two on their way: nothing more, and nothing is captured
  EXPECT_TRUE(r.peer().paced());
  EXPECT_EQ(r.frames(5), 0);
  EXPECT_EQ(r.captures, 4);
  r.peer().acknowledge(3);  // one: the next tick takes the screen as it is now, and sends it
  EXPECT_EQ(r.frames(3), 1);
  EXPECT_EQ(r.captures, 5);
  r.peer().acknowledge(5);  // all drawn: two more, then it waits again
  EXPECT_EQ(r.frames(4), 2);
  EXPECT_EQ(r.captures, 7);

  // A full picture asked for while waiting goes out when the viewer catches up.
  const std::size_t sent = r.rig.sink.sent.size();
  r.peer().requestRefresh();
  EXPECT_EQ(r.frames(2), 0);
  r.peer().acknowledge(7);
  EXPECT_EQ(r.frames(1), 1);
  // One run of all four tiles (the changed one alone otherwise), then the Frame end.
  ASSERT_EQ(r.rig.sink.sent.size() - sent, 2u);
  const auto& run = r.rig.sink.sent[sent].bytes;
  ASSERT_GE(run.size(), 9u);
  EXPECT_EQ(run[5] | run[6] << 8, 256);
}

TEST(Pacing, AcknowledgementsOutOfRangeAreIgnoredAndOnesAheadHoldNothingBack) {
  struct Case {
    std::int64_t seq;
    bool paced;
    int frames;  // over four ticks after two frames sent
  };
  for (const Case& c :
       {Case{-1, false, 4}, Case{std::int64_t(UINT32_MAX) + 1, false, 4}, Case{0, true, 0},
        Case{1, true, 1}, Case{2, true, 2}, Case{1000, true, 4}}) {
    PacedRig r;
    ASSERT_EQ(r.frames(2), 2);
    r.peer().acknowledge(c.seq);
    EXPECT_EQ(r.peer().paced(), c.paced) << c.seq;
    EXPECT_EQ(r.frames(4), c.frames) << c.seq;
  }
}

}  // namespace
}  // namespace tolvo::stream
