#include "stream/frame.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "codec/test_images.h"

namespace tolvo::stream {
namespace {

using codec::testing::Picture;

platform::Image imageOf(const Picture& p) {
  return {p.width, p.height, {p.rgba.data(), p.rgba.size()}};
}

TEST(FrameSize, DividesByTheLargestListedStepThatFillsTheViewer) {
  struct Case {
    int aw, ah, vw, vh, w, h;
  };
  const Case cases[] = {
      {3840, 2160, 1280, 720, 1280, 720},    // need exactly 3
      {3840, 2160, 1300, 800, 1536, 864},    // need 2.95: 2.5
      {3840, 2160, 0, 0, 3840, 2160},        // viewer never reported
      {3840, 2160, 1280, 0, 3840, 2160},     // half a viewer size is no size
      {1920, 1080, 3840, 2160, 1920, 1080},  // never up
      {1920, 1080, 1919, 1080, 1920, 1080},  // need just above 1, below 1.25
      {1366, 768, 1000, 600, 1093, 614},     // 1.25, rounded
      {3841, 2161, 1920, 1080, 1921, 1081},  // halves round away from zero
      {16000, 9000, 100, 100, 2000, 1125},   // never by more than 8
      {7, 3, 1, 1, 1, 1},                    // divided by 6: 1.17 and 0.5 both give 1
      {0, 1080, 1280, 720, 0, 1080},         // no area: unchanged
      {1920, 0, 1280, 720, 1920, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(frameSize(c.aw, c.ah, c.vw, c.vh), std::make_pair(c.w, c.h))
        << c.aw << "x" << c.ah << " on " << c.vw << "x" << c.vh;
  }
}

// The box average the scaler must match, written the plain way.
Picture referenceScale(const Picture& src, int W, int H) {
  Picture out(W, H);
  for (int y = 0; y < H; ++y) {
    const int r0 = int(std::int64_t(src.height) * y / H);
    const int r1 = std::max(r0 + 1, int(std::int64_t(src.height) * (y + 1) / H));
    for (int x = 0; x < W; ++x) {
      const int c0 = int(std::int64_t(src.width) * x / W);
      const int c1 = std::max(c0 + 1, int(std::int64_t(src.width) * (x + 1) / W));
      std::uint64_t s[3] = {0, 0, 0};
      for (int yy = r0; yy < r1; ++yy)
        for (int xx = c0; xx < c1; ++xx)
          for (int c = 0; c < 3; ++c) s[c] += src.at(xx, yy)[c];
      const std::uint64_t n = std::uint64_t(r1 - r0) * std::uint64_t(c1 - c0);
      std::uint8_t* o = out.at(x, y);
      for (int c = 0; c < 3; ++c) o[c] = std::uint8_t((s[c] + n / 2) / n);
      o[3] = 255;
    }
  }
  return out;
}

std::vector<std::uint8_t> pixels(const Frame& f) {
  return {f.data(), f.data() + std::size_t(f.width()) * f.height() * 4};
}

// Names the first pixel that differs rather than printing two whole frames.
::testing::AssertionResult samePixels(const Frame& got, const Picture& want) {
  if (got.width() != want.width || got.height() != want.height)
    return ::testing::AssertionFailure() << "size " << got.width() << "x" << got.height()
                                         << ", want " << want.width << "x" << want.height;
  for (int y = 0; y < want.height; ++y)
    for (int x = 0; x < want.width; ++x) {
      const std::uint8_t* g = got.data() + (std::size_t(y) * got.width() + x) * 4;
      const std::uint8_t* w = want.at(x, y);
      if (!std::equal(g, g + 4, w))
        return ::testing::AssertionFailure()
               << "pixel (" << x << ", " << y << ") is " << int(g[0]) << "," << int(g[1]) << ","
               << int(g[2]) << "," << int(g[3]) << ", want " << int(w[0]) << "," << int(w[1])
               << "," << int(w[2]) << "," << int(w[3]);
    }
  return ::testing::AssertionSuccess();
}

TEST(ScaleFrame, RoundsEachBoxAverageToNearest) {
  // 4 × 2 to 2 × 1: two 2 × 2 boxes. Red sums 3 and 5 over 4 pixels: (3+2)/4 = 1, (5+2)/4 = 1;
  // green 1 and 11: 0 and 3; blue 1017 over 4: 254. Alpha in the source is ignored.
  Picture src(4, 2);
  const std::uint8_t r[2][4] = {{0, 1, 2, 1}, {1, 1, 1, 1}};
  const std::uint8_t g[2][4] = {{1, 0, 3, 3}, {0, 0, 3, 2}};
  const std::uint8_t b[2][4] = {{255, 254, 0, 0}, {254, 254, 0, 0}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      std::uint8_t* p = src.at(x, y);
      p[0] = r[y][x];
      p[1] = g[y][x];
      p[2] = b[y][x];
      p[3] = 7;
    }
  RowWorkers workers(1);
  Frame dst;
  scaleFrame(dst, imageOf(src), 2, 1, workers);
  ASSERT_EQ(dst.width(), 2);
  ASSERT_EQ(dst.height(), 1);
  EXPECT_EQ(pixels(dst), (std::vector<std::uint8_t>{1, 0, 254, 255, 1, 3, 0, 255}));
}

TEST(ScaleFrame, UnevenColumnsTakeTheirOwnShareOfTheSource) {
  // 5 × 1 to 2 × 1: column borders 0, 2, 5, so boxes of 2 and 3 pixels.
  Picture src(5, 1);
  const std::uint8_t r[5] = {10, 11, 1, 2, 2};  // 21 / 2 rounds up to 11; 5 / 3 rounds to 2
  const std::uint8_t g[5] = {0, 0, 1, 1, 2};    // 4 / 3 rounds to 1
  for (int x = 0; x < 5; ++x) {
    src.at(x, 0)[0] = r[x];
    src.at(x, 0)[1] = g[x];
    src.at(x, 0)[2] = 0;
  }
  RowWorkers workers(1);
  Frame dst;
  scaleFrame(dst, imageOf(src), 2, 1, workers);
  EXPECT_EQ(pixels(dst), (std::vector<std::uint8_t>{11, 0, 0, 255, 2, 1, 0, 255}));
}

TEST(ScaleFrame, MatchesThePlainBoxAverageOnLargeImages) {
  // Several workers, bands of rows, boxes of 1 to 10000 pixels, both divisions and the wide
  // sums all against the plain computation.
  struct Case {
    int sw, sh, W, H;
  };
  const Case cases[] = {
      {1000, 700, 333, 250},    // uneven boxes
      {3840, 2160, 1280, 720},  // 3 × 3
      {3840, 2160, 480, 270},   // 8 × 8
      {3840, 2160, 240, 135},   // 16 × 16: the widest two-pass box
      {1920, 1080, 1536, 864},  // 1.25
      {640, 640, 20, 20},       // 32 × 32: reciprocals, one pass
      {300, 200, 3, 2},         // 100 × 100: beyond the reciprocal table
      {640, 100, 320, 400},     // shrinks across, grows down: one source row per output row
      {2560, 200, 3840, 100},   // grows across, shrinks down: boxes of no width
      {2100, 64, 3000, 32},     // the same where a run of boxes meets the end of a chunk
  };
  RowWorkers workers(4);
  for (const Case& c : cases) {
    Picture src(c.sw, c.sh);
    codec::testing::fillNoise(src, std::uint32_t(c.sw * 31 + c.W));
    Frame dst;
    scaleFrame(dst, imageOf(src), c.W, c.H, workers);
    EXPECT_TRUE(samePixels(dst, referenceScale(src, c.W, c.H)))
        << c.sw << "x" << c.sh << " to " << c.W << "x" << c.H;
  }
}

TEST(ScaleFrame, AgreesWithThePlainBoxAverageOverRandomSizes) {
  // Sizes drawn around the places where the scaler changes its way of working: source rows past
  // one chunk of sums, boxes of no width or height, even and uneven box widths, one to a few
  // hundred pixels per box. A fixed seed, so a failure names a size that fails again.
  std::mt19937 rng(20261231);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  RowWorkers workers(3);
  Frame dst;  // one frame for all: sizes change from case to case, as on a live stream
  for (int i = 0; i < 150; ++i) {
    const int sw = pick(0, 3) == 0 ? pick(2000, 4200) : pick(1, 700);
    const int sh = pick(1, std::max(1, 120000 / sw));
    int W = pick(1, sw * 2);
    int H = pick(1, sh * 2);
    if (W >= sw && H >= sh) {  // at least one direction shrinks, or the frame is a plain copy
      if (sh > 1) {
        H = pick(1, sh - 1);
      } else if (sw > 1) {
        W = pick(1, sw - 1);
      } else {
        continue;
      }
    }
    Picture src(sw, sh);
    codec::testing::fillNoise(src, std::uint32_t(i + 1));
    scaleFrame(dst, imageOf(src), W, H, workers);
    ASSERT_TRUE(samePixels(dst, referenceScale(src, W, H)))
        << "case " << i << ": " << sw << "x" << sh << " to " << W << "x" << H;
  }
}

TEST(ScaleFrame, SumsBeyondThirtyTwoBitsStayExact) {
  // 4097 × 4096 white pixels in one box: 255 × 16.8 million does not fit in 32 bits.
  Picture src(4097, 4096, 0xFFFFFF);
  RowWorkers workers(2);
  Frame dst;
  scaleFrame(dst, imageOf(src), 1, 1, workers);
  EXPECT_EQ(pixels(dst), (std::vector<std::uint8_t>{255, 255, 255, 255}));
}

TEST(ScaleFrame, NotSmallerInEitherDirectionCopiesAtSourceSize) {
  Picture src(70, 65);
  codec::testing::fillNoise(src, 5);
  src.at(3, 3)[3] = 9;  // a copy keeps the bytes as they are
  RowWorkers workers(3);
  Frame dst;
  scaleFrame(dst, imageOf(src), 70, 200, workers);
  EXPECT_EQ(dst.width(), 70);
  EXPECT_EQ(dst.height(), 65);
  EXPECT_EQ(pixels(dst), src.rgba);
}

TEST(ScaleFrame, ReusesTheBufferWhileTheSizeStays) {
  Picture a(400, 300, 0x102030);
  Picture b(400, 300, 0x405060);
  RowWorkers workers(2);
  Frame dst;
  scaleFrame(dst, imageOf(a), 200, 150, workers);
  const std::uint8_t* first = dst.data();
  scaleFrame(dst, imageOf(b), 200, 150, workers);
  EXPECT_EQ(dst.data(), first);
  EXPECT_EQ(dst.data()[0], 0x40);
  scaleFrame(dst, imageOf(b), 100, 75, workers);
  EXPECT_EQ(dst.width(), 100);
  EXPECT_EQ(dst.height(), 75);
}

TEST(ParallelRows, SmallJobsRunOnTheCallerAndLargeOnesInEqualBands) {
  RowWorkers workers(4);
  ASSERT_EQ(workers.size(), 4);
  std::mutex mu;
  std::vector<std::pair<int, int>> calls;
  std::set<std::thread::id> threads;
  auto work = [&](int b, int e) {
    std::lock_guard lock(mu);
    calls.emplace_back(b, e);
    threads.insert(std::this_thread::get_id());
  };
  parallelRows(workers, 63, work);
  EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{0, 63}}));
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});

  calls.clear();
  threads.clear();
  parallelRows(workers, 100, work);
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{0, 25}, {25, 50}, {50, 75}, {75, 100}}));
  EXPECT_EQ(threads.size(), 4u);
}

}  // namespace
}  // namespace tolvo::stream
