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

}  // namespace
}  // namespace tolvo::stream
