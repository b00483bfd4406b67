#include "codec/tile_encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spng.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/test_images.h"

namespace tolvo::codec {
namespace {

using testing::Picture;
using Bytes = std::vector<std::uint8_t>;

unsigned get16(const Bytes& m, std::size_t at) {
  return m[at] | m[at + 1] << 8;
}

// Records what the encoder sends; can be told to fail the n-th message (0-based).
struct Channel {
  std::vector<Bytes> messages;
  int failAt = -1;
  int calls = 0;

  base::Status operator()(std::span<const std::uint8_t> msg) {
    if (calls++ == failAt) return base::fail("canal cerrado");
    messages.emplace_back(msg.begin(), msg.end());
    return base::ok();
  }
  void clear() { messages.clear(); }
};

struct RunMsg {
  std::uint8_t type;
  Rect rect;
  Bytes payload;
};

std::vector<RunMsg> runsOf(const std::vector<Bytes>& messages) {
  std::vector<RunMsg> out;
  for (const Bytes& m : messages) {
    if (m[0] != kMsgJpegRun && m[0] != kMsgPngRun) continue;
    EXPECT_GT(m.size(), kRunHeader);
    out.push_back(
        RunMsg{m[0], Rect{int(get16(m, 1)), int(get16(m, 3)), int(get16(m, 5)), int(get16(m, 7))},
               Bytes(m.begin() + kRunHeader, m.end())});
  }
  return out;
}

EncodeResult encode(Encoder& enc, const Picture& p, Channel& ch, bool full = false, int quality = 0,
                    bool refine = false) {
  return enc.EncodeWith(p.view(), full, quality, refine, ch);
}

// Decodes a run's picture to packed RGBA of the run's rectangle.
Bytes decode(const RunMsg& run) {
  Bytes out(std::size_t(run.rect.w) * run.rect.h * 4);
  if (run.type == kMsgJpegRun) {
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    EXPECT_EQ(tjDecompressHeader3(tj, run.payload.data(), run.payload.size(), &w, &h, &sub, &cs),
              0);
    EXPECT_EQ(w, run.rect.w);
    EXPECT_EQ(h, run.rect.h);
    EXPECT_EQ(tjDecompress2(tj, run.payload.data(), run.payload.size(), out.data(), run.rect.w, 0,
                            run.rect.h, TJPF_RGBA, 0),
              0)
        << tjGetErrorStr2(tj);
    tjDestroy(tj);
    return out;
  }
  spng_ctx* ctx = spng_ctx_new(0);
  EXPECT_EQ(spng_set_png_buffer(ctx, run.payload.data(), run.payload.size()), 0);
  spng_ihdr ihdr{};
  EXPECT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  EXPECT_EQ(int(ihdr.width), run.rect.w);
  EXPECT_EQ(int(ihdr.height), run.rect.h);
  EXPECT_EQ(spng_decode_image(ctx, out.data(), out.size(), SPNG_FMT_RGBA8, 0), 0);
  spng_ctx_free(ctx);
  return out;
}

spng_ihdr pngHeader(const RunMsg& run) {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_ihdr ihdr{};
  EXPECT_EQ(spng_set_png_buffer(ctx, run.payload.data(), run.payload.size()), 0);
  EXPECT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  spng_ctx_free(ctx);
  return ihdr;
}

// Largest per-channel difference (R, G, B) and mean absolute difference between a decoded run
// and the source rectangle.
struct Diff {
  int max = 0;
  double mean = 0;
};
Diff compare(const Bytes& decoded, const Picture& src, Rect r) {
  Diff d;
  std::int64_t sum = 0;
  for (int y = 0; y < r.h; ++y) {
    for (int x = 0; x < r.w; ++x) {
      const std::uint8_t* a = decoded.data() + (std::size_t(y) * r.w + x) * 4;
      const std::uint8_t* b = src.at(r.x + x, r.y + y);
      for (int c = 0; c < 3; ++c) {
        const int e = std::abs(int(a[c]) - int(b[c]));
        d.max = std::max(d.max, e);
        sum += e;
      }
    }
  }
  d.mean = double(sum) / (3.0 * r.w * r.h);
  return d;
}

// A tile with exactly n distinct colours (n <= tile pixels), changing every pixel so that the
// repeat-pixel shortcut does not hide any of them.
void fillColors(Picture& p, Rect r, int n, std::uint32_t base = 0x100000) {
  int i = 0;
  for (int y = r.y; y < r.y + r.h; ++y)
    for (int x = r.x; x < r.x + r.w; ++x) p.set(x, y, base + std::uint32_t(i++ % n) * 0x010203);
}

TEST(TileEncoder, SmallImageIsCutIntoClippedTiles) {
  // Left column few colours, right column noise: every tile becomes its own run.
  Picture p(100, 70);
  fillColors(p, {0, 0, 64, 70}, 3);
  testing::fillNoise(p, 7, 64, 0, 36, 70);
  Encoder enc(64, 80, 40, 1);
  Channel ch;
  EncodeResult r = encode(enc, p, ch);
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.tiles, 4);
  EXPECT_EQ(r.runs, 4);
  auto runs = runsOf(ch.messages);
  ASSERT_EQ(runs.size(), 4u);
  const struct {
    std::uint8_t type;
    Rect rect;
  } want[] = {{kMsgPngRun, {0, 0, 64, 64}},
              {kMsgJpegRun, {64, 0, 36, 64}},
              {kMsgPngRun, {0, 64, 64, 6}},
              {kMsgJpegRun, {64, 64, 36, 6}}};
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runs[i].type, want[i].type);
    EXPECT_EQ(runs[i].rect.x, want[i].rect.x);
    EXPECT_EQ(runs[i].rect.y, want[i].rect.y);
    EXPECT_EQ(runs[i].rect.w, want[i].rect.w);
    EXPECT_EQ(runs[i].rect.h, want[i].rect.h);
  }
  EXPECT_EQ(enc.Size(), std::make_pair(100, 70));
}

TEST(TileEncoder, FirstFullHdFrameSendsSizeRunsOfSixteenAndFrameEnd) {
  Picture p(1920, 1080);
  testing::fillNoise(p, 42);
  Encoder enc(64, 80, 40, 4);
  Channel ch;
  EncodeResult r = encode(enc, p, ch);
  ASSERT_TRUE(r.status) << r.status.error().text();

  ASSERT_GE(ch.messages.size(), 2u);
  EXPECT_THAT(ch.messages.front(), ::testing::ElementsAre(0x01, 0x80, 0x07, 0x38, 0x04));
  EXPECT_THAT(ch.messages.back(), ::testing::ElementsAre(0x03, 0x01, 0x00, 0x00, 0x00));

  auto runs = runsOf(ch.messages);
  ASSERT_EQ(runs.size(), 34u);  // 17 rows of 16 + 14 tiles
  for (int row = 0; row < 17; ++row) {
    SCOPED_TRACE(row);
    const RunMsg& a = runs[row * 2];
    const RunMsg& b = runs[row * 2 + 1];
    const int h = row == 16 ? 1080 - 16 * 64 : 64;
    EXPECT_EQ(a.type, kMsgJpegRun);
    EXPECT_EQ(a.rect.x, 0);
    EXPECT_EQ(a.rect.y, row * 64);
    EXPECT_EQ(a.rect.w, 1024);
    EXPECT_EQ(a.rect.h, h);
    EXPECT_EQ(b.rect.x, 1024);
    EXPECT_EQ(b.rect.w, 1920 - 1024);
    EXPECT_EQ(b.rect.h, h);
  }
  EXPECT_EQ(r.tiles, 30 * 17);
  EXPECT_EQ(r.runs, 34);
  std::int64_t total = 0;
  for (const Bytes& m : ch.messages) total += std::int64_t(m.size());
  EXPECT_EQ(r.bytes, total);
  EXPECT_FALSE(r.refined);
}

TEST(TileEncoder, IdenticalImageSendsNothing) {
  Picture p = testing::desktop(300, 200);
  Encoder enc(64, 80, 40, 2);
  Channel ch;
  ASSERT_TRUE(encode(enc, p, ch).status);
  ch.clear();
  EncodeResult r = encode(enc, p, ch);
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(ch.messages.empty());
  EXPECT_EQ(r.tiles, 0);
  EXPECT_EQ(r.runs, 0);
  EXPECT_EQ(r.bytes, 0);
}

TEST(TileEncoder, SendsExactlyTheChangedTiles) {
  const struct Case {
    const char* name;
    std::vector<std::pair<int, int>> pixels;  // pixels to touch
    bool alphaOnly;
    std::vector<Rect> runs;  // expected run rectangles
  } cases[] = {
      {"one pixel", {{70, 10}}, false, {{64, 0, 64, 64}}},
      {"alpha only", {{70, 10}}, true, {{64, 0, 64, 64}}},
      {"last pixel of clipped corner tile", {{299, 199}}, false, {{256, 192, 44, 8}}},
      {"two neighbours join one run", {{0, 70}, {64, 127}}, false, {{0, 64, 128, 64}}},
      {"gap splits runs", {{0, 70}, {130, 70}}, false, {{0, 64, 64, 64}, {128, 64, 64, 64}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picture p = testing::desktop(300, 200);
    Encoder enc(64, 80, 40, 2);
    Channel ch;
    ASSERT_TRUE(encode(enc, p, ch).status);
    ch.clear();
    for (auto [x, y] : c.pixels) {
      std::uint8_t* px = p.at(x, y);
      if (c.alphaOnly) {
        px[3] ^= 0x80;
      } else {
        px[0] ^= 0xFF;
      }
    }
    EncodeResult r = encode(enc, p, ch);
    ASSERT_TRUE(r.status);
    auto runs = runsOf(ch.messages);
    ASSERT_EQ(runs.size(), c.runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].type, kMsgPngRun);
      EXPECT_EQ(runs[i].rect.x, c.runs[i].x);
      EXPECT_EQ(runs[i].rect.y, c.runs[i].y);
      EXPECT_EQ(runs[i].rect.w, c.runs[i].w);
      EXPECT_EQ(runs[i].rect.h, c.runs[i].h);
    }
    EXPECT_THAT(ch.messages.back(), ::testing::ElementsAre(0x03, 0x02, 0x00, 0x00, 0x00));
  }
}

// Hints only spare comparisons: with hints that cover the changes the output is the same as
// without; rows and tiles outside the hints are not even looked at; an empty hint list is a
// still frame that can still be refined.
TEST(TileEncoder, ChangeHintsLimitTheRowsCompared) {
  Picture p = testing::desktop(300, 200);
  Encoder plain(64, 80, 40, 2), hinted(64, 80, 40, 2);
  Channel a, b;
  ASSERT_TRUE(encode(plain, p, a).status);
  const Rect none[] = {{0, 0, 0, 0}};
  ASSERT_TRUE(hinted.EncodeWith(p.view(), false, 0, false, b, std::span(none)).status);
  EXPECT_EQ(a.messages, b.messages);  // the first frame is whole whatever the hints say

  p.fill(70, 10, 9, 16, 0x123456);    // tile row 0
  p.fill(180, 130, 50, 20, 0x00FF00);  // tile row 2, across two tiles
  a.clear();
  b.clear();
  ASSERT_TRUE(encode(plain, p, a).status);
  const Rect both[] = {{70, 10, 9, 16}, {180, 130, 50, 20}};
  ASSERT_TRUE(hinted.EncodeWith(p.view(), false, 0, false, b, std::span(both)).status);
  EXPECT_EQ(a.messages, b.messages);
  ASSERT_EQ(runsOf(b.messages).size(), 2u);

  // A change the hints leave out is not sent, in another row or in another tile of a hinted
  // row; the next unhinted frame finds both.
  p.fill(10, 70, 5, 5, 0xFF0000);   // tile row 1
  p.fill(250, 20, 5, 5, 0xFF0000);  // tile row 0, fourth tile
  p.fill(100, 10, 5, 5, 0xFF0000);  // tile row 0, second tile
  b.clear();
  const Rect rowZero[] = {{100, 10, 5, 5}};
  ASSERT_TRUE(hinted.EncodeWith(p.view(), false, 0, false, b, std::span(rowZero)).status);
  auto runs = runsOf(b.messages);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].rect.y, 0);
  EXPECT_EQ(runs[0].rect.x, 64);
  EXPECT_EQ(runs[0].rect.w, 64);
  b.clear();
  ASSERT_TRUE(hinted.EncodeWith(p.view(), false, 0, false, b).status);
  runs = runsOf(b.messages);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].rect.y, 0);
  EXPECT_EQ(runs[0].rect.x, 192);
  EXPECT_EQ(runs[1].rect.y, 64);

  // Nothing changed: no comparison at all, but refinement still goes out.
  Picture photo = testing::photo(300, 200, 5);
  Encoder enc(64, 80, 40, 2);
  Channel c;
  ASSERT_TRUE(enc.EncodeWith(photo.view(), false, 30, false, c).status);
  c.clear();
  const std::span<const Rect> empty;
  EncodeResult r = enc.EncodeWith(photo.view(), false, 0, true, c, empty);
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.refined);
  EXPECT_GT(r.runs, 0);
}

TEST(TileEncoder, FullResendsEverythingAndSizeChangeAnnouncesNewSize) {
  Picture p = testing::desktop(200, 100);
  Encoder enc(64, 80, 40, 1);
  Channel ch;
  ASSERT_TRUE(encode(enc, p, ch).status);
  ch.clear();
  EncodeResult r = encode(enc, p, ch, /*full=*/true);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.tiles, 4 * 2);
  EXPECT_NE(ch.messages.front()[0], kMsgSize);

  ch.clear();
  Picture q = testing::desktop(130, 100);
  r = encode(enc, q, ch);
  ASSERT_TRUE(r.status);
  EXPECT_THAT(ch.messages.front(), ::testing::ElementsAre(0x01, 130, 0, 100, 0));
  EXPECT_EQ(r.tiles, 3 * 2);
  EXPECT_THAT(ch.messages.back(), ::testing::ElementsAre(0x03, 0x03, 0x00, 0x00, 0x00));
  EXPECT_EQ(enc.Size(), std::make_pair(130, 100));
}

TEST(TileEncoder, RefinementResendsReducedQualityTilesOnce) {
  // Left half noise (JPEG), right half plain (PNG).
  Picture p(256, 64, 0x336699);
  testing::fillNoise(p, 3, 0, 0, 128, 64);
  Encoder enc(64, 80, 40, 2);
  Channel ch;
  ASSERT_TRUE(encode(enc, p, ch, false, /*quality=*/50).status);

  ch.clear();
  EncodeResult r = encode(enc, p, ch, false, 0, /*refine=*/false);
  EXPECT_TRUE(ch.messages.empty()) << "refinement needs the caller's consent";

  r = encode(enc, p, ch, false, 0, /*refine=*/true);
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.refined);
  EXPECT_EQ(r.tiles, 2);
  auto runs = runsOf(ch.messages);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].type, kMsgJpegRun);
  EXPECT_EQ(runs[0].rect.w, 128);
  EXPECT_THAT(ch.messages.back(), ::testing::ElementsAre(0x03, 0x02, 0x00, 0x00, 0x00));

  // The re-sent tiles are the ones a full-quality encoder makes.
  Encoder fresh(64, 80, 40, 1);
  Channel ref;
  ASSERT_TRUE(encode(fresh, p, ref).status);
  EXPECT_EQ(runsOf(ref.messages)[0].payload, runs[0].payload);

  ch.clear();
  r = encode(enc, p, ch, false, 0, true);
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(ch.messages.empty());
  EXPECT_EQ(r.tiles, 0);
}

TEST(TileEncoder, RefinementWaitsForAStillScreen) {
  Picture p(128, 64);
  testing::fillNoise(p, 5);
  Encoder enc(64, 80, 40, 1);
  Channel ch;
  ASSERT_TRUE(encode(enc, p, ch, false, 50).status);
  // Tile 1 changes at full quality; tile 0 stays reduced and is not touched by this frame.
  testing::fillNoise(p, 6, 64, 0, 64, 64);
  ch.clear();
  EncodeResult r = encode(enc, p, ch, false, 0, true);
  ASSERT_TRUE(r.status);
  EXPECT_FALSE(r.refined);
  auto runs = runsOf(ch.messages);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].rect.x, 64);
  // Now still: only tile 0 was left at reduced quality.
  ch.clear();
  r = encode(enc, p, ch, false, 0, true);
  ASSERT_TRUE(r.refined);
  runs = runsOf(ch.messages);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].rect.x, 0);
}

TEST(TileEncoder, ColourLimitDecidesBetweenPngAndJpeg) {
  const struct {
    int limit;
    int colors;
    std::uint8_t type;
  } cases[] = {
      {40, 40, kMsgPngRun},    {40, 41, kMsgJpegRun},    {1, 1, kMsgPngRun},
      {1, 2, kMsgJpegRun},     {0, 1, kMsgJpegRun},      {128, 128, kMsgPngRun},
      {128, 129, kMsgJpegRun}, {5000, 4096, kMsgPngRun},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.limit << " / " << c.colors);
    Picture p(64, 64);
    fillColors(p, {0, 0, 64, 64}, c.colors);
    Encoder enc(64, 80, c.limit, 1);
    Channel ch;
    ASSERT_TRUE(encode(enc, p, ch).status);
    auto runs = runsOf(ch.messages);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].type, c.type);
  }
}

TEST(TileEncoder, ColourCountIgnoresAlphaAndRepeats) {
  // 40 RGB colours, each in runs of equal pixels and with varying alpha: still 40 colours.
  Picture p(64, 64);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      p.set(x, y, 0x010101u * std::uint32_t(((x / 4) + y) % 40), std::uint8_t(x * 4));
  Encoder enc(64, 80, 40, 1);
  Channel ch;
  ASSERT_TRUE(encode(enc, p, ch).status);
  ASSERT_EQ(runsOf(ch.messages).size(), 1u);
  EXPECT_EQ(runsOf(ch.messages)[0].type, kMsgPngRun);
}

TEST(TileEncoder, EmitErrorDropsFrameEndAndForcesFullFrame) {
  Picture p = testing::desktop(300, 200);
  testing::fillNoise(p, 8, 100, 100, 100, 50);
  int total;
  {
    Encoder enc(64, 80, 40, 1);
    Channel ch;
    ASSERT_TRUE(encode(enc, p, ch).status);
    total = int(ch.messages.size());
    ASSERT_GE(total, 6);
  }
  const int frameEnd = total - 1;
  for (int failAt : {0, 1, 3, frameEnd}) {  // Size, first run, a middle run, Frame end
    SCOPED_TRACE(failAt);
    Encoder enc(64, 80, 40, 3);
    Channel ch;
    ch.failAt = failAt;
    EncodeResult r = encode(enc, p, ch);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().text(), "canal cerrado");
    for (const Bytes& m : ch.messages) EXPECT_NE(m[0], kMsgFrameEnd);
    ASSERT_EQ(int(ch.messages.size()), failAt);
    EXPECT_EQ(r.runs, std::max(0, failAt - 1));

    // Same image again: everything goes out, the Size message too if it was lost.
    ch.clear();
    ch.failAt = -1;
    r = encode(enc, p, ch);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(ch.messages.front()[0] == kMsgSize, failAt == 0);
    EXPECT_EQ(r.tiles, 5 * 4);
    const std::uint8_t seq = failAt == frameEnd ? 2 : 1;
    EXPECT_THAT(ch.messages.back(), ::testing::ElementsAre(0x03, seq, 0, 0, 0));
  }
}

TEST(TileEncoder, PngRunsDecodeExactly) {
  // One tile row of 16 tiles; each case gives the whole run a number of distinct colours, so
  // every palette depth and the RGB fallback (more than 256 colours in the run) are covered.
  for (int colors : {1, 2, 3, 4, 5, 16, 17, 40}) {
    SCOPED_TRACE(colors);
    Picture p(1024 + 30, 50);
    for (int t = 0; t < 17; ++t) {
      const int w = std::min(64, p.width - t * 64);
      fillColors(p, {t * 64, 0, w, 50}, colors, 0x203040 + std::uint32_t(t) * 0x0B0000);
    }
    for (int y = 0; y < p.height; ++y) p.at(y, y)[3] = 0;  // alpha is not carried
    Encoder enc(64, 80, 40, 2);
    Channel ch;
    ASSERT_TRUE(encode(enc, p, ch).status);
    auto runs = runsOf(ch.messages);
    ASSERT_EQ(runs.size(), 2u);
    for (const RunMsg& run : runs) {
      ASSERT_EQ(run.type, kMsgPngRun);
      Diff d = compare(decode(run), p, run.rect);
      EXPECT_EQ(d.max, 0);
    }
    const spng_ihdr ihdr = pngHeader(runs[0]);
    const int runColors = colors * 16;
    if (runColors <= 256) {
      EXPECT_EQ(ihdr.color_type, SPNG_COLOR_TYPE_INDEXED);
      const int depth = runColors <= 2 ? 1 : runColors <= 4 ? 2 : runColors <= 16 ? 4 : 8;
      EXPECT_EQ(ihdr.bit_depth, depth);
    } else {
      EXPECT_EQ(ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR);
    }
  }
}

TEST(TileEncoder, JpegRunsDecodeCloseToTheSource) {
  Picture p = testing::photo(1000, 130, 11);
  for (int q : {80, 50}) {
    SCOPED_TRACE(q);
    Encoder enc(64, 80, 40, 2);
    Channel ch;
    ASSERT_TRUE(encode(enc, p, ch, false, q).status);
    auto runs = runsOf(ch.messages);
    ASSERT_EQ(runs.size(), 3u);
    for (const RunMsg& run : runs) {
      ASSERT_EQ(run.type, kMsgJpegRun);
      Diff d = compare(decode(run), p, run.rect);
      EXPECT_LT(d.mean, q == 80 ? 4.0 : 6.0);
      EXPECT_LT(d.max, 80);
    }
  }
}

// Incompressible content at the extremes must still fit the memory reserved per run.
TEST(TileEncoder, WorstCaseContentFitsItsRun) {
  Picture p(1024 + 64, 64 + 7);
  testing::fillNoise(p, 77);
  const struct {
    const char* name;
    int pngColors;
    std::uint8_t type;
  } cases[] = {{"JPEG of noise at quality 100", 40, kMsgJpegRun},
               {"RGB PNG of noise", 1 << 20, kMsgPngRun}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Encoder enc(64, 100, c.pngColors, 2);
    Channel ch;
    EncodeResult r = encode(enc, p, ch);
    ASSERT_TRUE(r.status) << r.status.error().text();
    auto runs = runsOf(ch.messages);
    ASSERT_EQ(runs.size(), 4u);
    for (const RunMsg& run : runs) {
      EXPECT_EQ(run.type, c.type);
      if (run.type == kMsgPngRun) {
        EXPECT_EQ(compare(decode(run), p, run.rect).max, 0);
      }
    }
  }
}

TEST(TileEncoder, ParallelOutputMatchesOneWorker) {
  std::vector<Picture> frames;
  frames.push_back(testing::photo(1000, 700, 1));
  frames.push_back(frames.back());
  testing::fillNoise(frames.back(), 9, 100, 100, 500, 300);
  frames.push_back(frames.back());
  frames.back().fill(0, 0, 1000, 300, 0xEEEEEE);
  frames.push_back(testing::desktop(1000, 700));
  auto run = [&](int workers) {
    Encoder enc(64, 80, 40, workers);
    Channel ch;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EncodeResult r = encode(enc, frames[i], ch, false, i == 1 ? 50 : 0, false);
      EXPECT_TRUE(r.status);
    }
    EXPECT_TRUE(encode(enc, frames.back(), ch, false, 0, true).status);
    return ch.messages;
  };
  const auto one = run(1);
  EXPECT_GT(one.size(), 20u);
  for (int workers : {2, 5, 8}) {
    SCOPED_TRACE(workers);
    EXPECT_TRUE(run(workers) == one);
  }
}

TEST(TileEncoder, WindowIntoLargerBufferEncodesLikeAPackedCopy) {
  Picture big = testing::photo(400, 300, 4);
  big.fill(0, 200, 400, 100, 0x101010);
  Picture part(200, 150);
  for (int y = 0; y < 150; ++y) std::memcpy(part.at(0, y), big.at(150, 100 + y), 200 * 4);
  ImageView window{big.at(150, 100), 200, 150, std::ptrdiff_t(400) * 4};

  Encoder a(64, 80, 40, 2), b(64, 80, 40, 2);
  Channel ca, cb;
  ASSERT_TRUE(a.EncodeWith(window, false, 0, false, ca).status);
  ASSERT_TRUE(b.EncodeWith(part.view(), false, 0, false, cb).status);
  EXPECT_TRUE(ca.messages == cb.messages);
  // And the window counts as unchanged against the packed copy it was compared with.
  ca.clear();
  ASSERT_TRUE(a.EncodeWith(part.view(), false, 0, false, ca).status);
  EXPECT_TRUE(ca.messages.empty());
}

TEST(TileEncoder, RejectsImagesItCannotDescribe) {
  Picture ok(8, 8);
  const struct {
    const char* name;
    ImageView view;
  } cases[] = {
      {"too wide", {ok.rgba.data(), 70000, 1, 0}},
      {"negative", {ok.rgba.data(), -1, 8, 0}},
      {"no pixels", {nullptr, 8, 8, 0}},
      {"short rows", {ok.rgba.data(), 8, 8, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Encoder enc(64, 80, 40, 1);
    Channel ch;
    EncodeResult r = enc.EncodeWith(c.view, false, 0, false, ch);
    EXPECT_FALSE(r.status);
    EXPECT_TRUE(ch.messages.empty());
    EXPECT_EQ(enc.Size(), std::make_pair(0, 0));
  }
}

}  // namespace
}  // namespace tolvo::codec
