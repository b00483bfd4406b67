// Screen formats asked for on the input channel: granted only when known, answered, and used
// from the next frame on.
#include <gtest/gtest.h>

#include "stream/stream.h"
#include "stream/stream_test_util.h"

namespace tolvo::stream {
namespace {

using namespace std::chrono_literals;
using codec::testing::Picture;
using platform::Rect;
using testing::StreamRig;

TEST(Formats, GrantedDeflateReplacesPngRunsFromTheNextFrame) {
  struct Case {
    std::vector<std::string> want;
    base::Json on;
    bool deflate;
    bool copy;
  };
  // An empty request still gets an answer, an unknown name is dropped, and the answer lists
  // deflate before copy even when they were asked for the other way round.
  const std::vector<Case> cases{
      {{}, base::Json::array(), false, false},
      {{"copy", "zstd"}, base::Json::array({"copy"}), false, true},
      {{"copy", "deflate"}, base::Json::array({"deflate", "copy"}), true, true},
  };
  for (const Case& c : cases) {
    StreamRig rig;
    rig.screen->mons = {{0, 0, 256, 64, true}};
    int k = 0;
    rig.screen->draw = [&](Picture& pic, const Rect&) {
      ++k;
      // Each draw fills another 64 × 64 square in another colour: k = 1, 2, 3 give x = 64, 128,
      // 192, so every tick has a change to send.
      pic.fill((k % 4) * 64, 0, 64, 64, 0x100000u * std::uint32_t(k));
    };
    PeerStream& p = rig.make();
    StreamLoop loop(p, rig.sink);
    auto tick = [&] {
      rig.clock->advance(33ms);
      ASSERT_TRUE(loop.tick());
    };
    tick();
    p.askFormats(c.want);
    const auto answers = rig.sentOfType("formats");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["on"], c.on);
    EXPECT_EQ(p.deflate(), c.deflate);
    EXPECT_EQ(p.copy(), c.copy);
    // The first frame went out before the request, so its PNG runs are left out of the count
    // below.
    const int png = rig.sink.count(codec::kMsgPngRun);
    tick();
    tick();
    EXPECT_EQ(rig.sink.count(codec::kMsgPngRun) - png, c.deflate ? 0 : 2);
    // Counted from the start, so a deflate message sent before the grant would fail here too.
    EXPECT_EQ(rig.sink.count(codec::kMsgDeflateRuns), c.deflate ? 2 : 0);
    EXPECT_EQ(rig.sink.count(codec::kMsgFrameEnd), 3);
  }
}

}  // namespace
}  // namespace tolvo::stream
