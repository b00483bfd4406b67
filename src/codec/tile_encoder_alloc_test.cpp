// Steady-state frames must not touch the heap.
#include <gtest/gtest.h>

#include "codec/alloc_counter.h"
#include "codec/test_images.h"
#include "codec/tile_encoder.h"

namespace tolvo::codec {
namespace {

TEST(TileEncoderAllocations, SteadyFramesOfOneSizeDoNotAllocate) {
  using testing::Picture;
  Picture photo = testing::photo(1280, 720, 3);
  Picture text = testing::desktop(1280, 720);
  Picture typed = text;
  typed.fill(40, 60, 7, 10, 0x202020);

  Encoder enc(64, 80, 40, 4);
  std::int64_t sent = 0;
  auto emit = [&](std::span<const std::uint8_t> m) {
    sent += std::int64_t(m.size());
    return base::ok();
  };
  auto frame = [&](const Picture& p, int q, bool refine) {
    EncodeResult r = enc.EncodeWith(p.view(), false, q, refine, emit);
    ASSERT_TRUE(r.status);
  };
  // Warm-up: the first frame of a size sets up buffers and workers.
  frame(photo, 0, false);
  frame(text, 0, false);

  testing::startCountingAllocations();
  for (int i = 0; i < 3; ++i) {
    frame(photo, 50, false);  // everything changes, JPEG at reduced quality
    frame(photo, 0, true);    // refinement at full quality
    frame(text, 0, false);    // back to few colours: PNG
    frame(typed, 0, false);   // one character
    frame(typed, 0, false);   // still
  }
  EXPECT_EQ(testing::stopCountingAllocations(), 0);
  EXPECT_GT(sent, 0);
}

}  // namespace
}  // namespace tolvo::codec
