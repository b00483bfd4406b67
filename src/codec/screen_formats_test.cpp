// The formats a receiver may ask for: few-colour runs through the shared deflate stream (a
// receiver that inflates every message in one stream, afresh at each Size, rebuilds exactly the
// pictures sent) and the Copy of rows that moved.
#include "codec/deflate_runs.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "codec/run_cache.h"
#include "codec/scroll_detect.h"
#include "codec/test_images.h"
#include "codec/tile_encoder.h"

namespace tolvo::codec {
namespace {

using testing::Picture;
using Bytes = std::vector<std::uint8_t>;

unsigned get16(const std::uint8_t* p) {
  return p[0] | p[1] << 8;
}

// The page's side: one inflater per stretch between Size messages, records drawn onto the
// picture; JPEG runs only counted.
struct Receiver {
  Picture pic;
  z_stream z{};
  bool live = false;
  std::vector<std::uint8_t> kinds;  // message types in order
  int records = 0;
  int rawRecords = 0;
  int narrowest = 1 << 30;
  int copies = 0;
  std::size_t bytes = 0;
  std::size_t deflatedBytes = 0;

  ~Receiver() {
    if (live) inflateEnd(&z);
  }
  base::Status operator()(std::span<const std::uint8_t> m) {
    bytes += m.size();
    kinds.push_back(m[0]);
    if (m[0] == kMsgCopy) {
      EXPECT_EQ(m.size(), kCopySize);
      const int x = int(get16(&m[1])), y = int(get16(&m[3])), w = int(get16(&m[5])),
                h = int(get16(&m[7])), tx = int(get16(&m[9])), ty = int(get16(&m[11]));
      const Picture from = pic;
      for (int yy = 0; yy < h; ++yy)
        std::memcpy(pic.at(tx, ty + yy), from.at(x, y + yy), std::size_t(w) * 4);
      ++copies;
    } else if (m[0] == kMsgSize) {
      pic = Picture(int(get16(&m[1])), int(get16(&m[3])), 0);
      if (live) inflateEnd(&z);
      live = false;
    } else if (m[0] == kMsgDeflateRuns) {
      deflatedBytes += m.size();
      if (!live) {
        z = z_stream{};
        EXPECT_EQ(inflateInit(&z), Z_OK);
        live = true;
      }
      // The sync flush's last four bytes are left off by the sender and put back here; what
      // is left must not end on another flush (a second empty block: bytes for nothing).
      Bytes in(m.begin() + kDeflateHeader, m.end());
      const Bytes doubled{0x00, 0x00, 0xFF, 0xFF, 0x00};
      EXPECT_FALSE(in.size() >= doubled.size() &&
                   std::equal(doubled.begin(), doubled.end(), in.end() - 5))
          << "message " << kinds.size() << " ends on two flushes";
      in.insert(in.end(), std::begin(kDeflateTail), std::end(kDeflateTail));
      Bytes out(4 << 20);  // more than any message here inflates to
      z.next_in = in.data();
      z.avail_in = uInt(in.size());
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      EXPECT_EQ(inflate(&z, Z_SYNC_FLUSH), Z_OK);
      EXPECT_EQ(z.avail_in, 0u);
      out.resize(out.size() - z.avail_out);
      const unsigned n = get16(&m[1]);
      std::size_t at = 0;
      for (unsigned i = 0; i < n; ++i) {
        EXPECT_LE(at + kDeflateRecordHeader, out.size());
        if (at + kDeflateRecordHeader > out.size()) break;
        const std::uint8_t* h = out.data() + at;
        const int x = int(get16(h)), y = int(get16(h + 2)), w = int(get16(h + 4)),
                  rh = int(get16(h + 6)), colours = h[8];
        const std::uint8_t* pal = h + kDeflateRecordHeader;
        const std::uint8_t* px = pal + colours * 3;
        const std::size_t size = std::size_t(w) * rh * (colours ? 1 : 3);
        at += kDeflateRecordHeader + std::size_t(colours) * 3 + size;
        EXPECT_LE(at, out.size());
        if (at > out.size()) break;
        for (int yy = 0; yy < rh; ++yy) {
          for (int xx = 0; xx < w; ++xx, px += colours ? 1 : 3) {
            const std::uint8_t* c = colours ? pal + *px * 3 : px;
            EXPECT_TRUE(!colours || *px < colours);
            pic.set(x + xx, y + yy, std::uint32_t(c[0]) << 16 | c[1] << 8 | c[2]);
          }
        }
        ++records;
        narrowest = std::min(narrowest, w);
        rawRecords += colours == 0;
      }
      EXPECT_EQ(at, out.size()) << "a message inflates to whole records";
    }
    return base::ok();
  }
};

// Text-like: a line of "letters" (6 × 10 glyphs of scattered ink in one of two colours) across a
// flat page.
void writeText(Picture& p, int line, std::uint32_t seed) {
  std::uint32_t v = seed * 2654435761u + 1;
  for (int i = 0;; ++i) {
    const int x = 8 + i * 9, y = 8 + line * 14;
    if (x + 8 > p.width || y + 10 > p.height) break;
    v = v * 1103515245u + 12345u;
    const std::uint32_t ink = (v >> 20) % 3 == 0 ? 0x202020 : 0x2040A0;
    for (int yy = 0; yy < 10; ++yy) {
      for (int xx = 0; xx < 6; ++xx) {
        v = v * 1103515245u + 12345u;
        if ((v >> 16) % 3 == 0) p.set(x + xx, y + yy, ink);
      }
    }
  }
}

TEST(DeflateRuns, ReceiverRebuildsEveryFrameExactly) {
  Encoder enc(64, 80, 40, 2);
  enc.Deflate = true;
  Receiver rx;
  Picture p(1280, 200, 0xF0F0F0);
  for (int frame = 0; frame < 12; ++frame) {
    writeText(p, frame % 12, std::uint32_t(frame + 1));
    auto r = enc.EncodeWith(p.view(), false, 0, false, rx);
    ASSERT_TRUE(r.status) << r.status.error().text();
    ASSERT_EQ(rx.pic.rgba, p.rgba) << "frame " << frame;
  }
  // Each changed tile row went as one record, wider than the 16 tiles of a PNG run (cut to
  // the letters that changed in it).
  EXPECT_GT(rx.narrowest, 16 * 64);
  // All the text went deflated, as whole tile rows: one record per changed row at most.
  EXPECT_EQ(std::count(rx.kinds.begin(), rx.kinds.end(), kMsgPngRun), 0);
  EXPECT_EQ(std::count(rx.kinds.begin(), rx.kinds.end(), kMsgJpegRun), 0);
  EXPECT_EQ(std::count(rx.kinds.begin(), rx.kinds.end(), kMsgFrameEnd), 12);

  // A new size: the receiver starts a new inflater, the sender a new stream.
  Picture q(200, 100, 0x101010);
  writeText(q, 1, 99);
  ASSERT_TRUE(enc.EncodeWith(q.view(), false, 0, false, rx).status);
  EXPECT_EQ(rx.pic.rgba, q.rgba);
}

TEST(DeflateRuns, ManyColoursAndPhotosAlongside) {
  // A tile row whose tiles have 100 colours each: too many for an index byte over the run, so
  // the record carries its pixels; the noise beside it still goes as JPEG, before the deflated
  // runs of its frame.
  Encoder enc(64, 80, 128, 2);
  enc.Deflate = true;
  Receiver rx;
  Picture p(320, 128, 0);
  for (int x = 0; x < 192; ++x)
    for (int y = 0; y < 64; ++y) p.set(x, y, std::uint32_t((x / 64) * 100 + (x + y) % 100) * 977u);
  testing::fillNoise(p, 5, 0, 64, 128, 64);
  ASSERT_TRUE(enc.EncodeWith(p.view(), false, 0, false, rx).status);
  EXPECT_EQ(rx.rawRecords, 1);
  EXPECT_GE(rx.records, 2);
  const std::vector<std::uint8_t> want{kMsgSize, kMsgJpegRun, kMsgDeflateRuns, kMsgFrameEnd};
  EXPECT_EQ(rx.kinds, want);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 320; ++x)
      ASSERT_EQ(std::memcmp(rx.pic.at(x, y), p.at(x, y), 4), 0) << x << "," << y;
}

TEST(DeflateRuns, RepeatedTextCostsLessThanItsFirstSending) {
  // The same words typed again a moment later are found in the stream's window.
  Encoder enc(64, 80, 40, 2);
  enc.Deflate = true;
  Receiver rx;
  Picture p(192, 64, 0xFFFFFF);  // two records fit the 32 KiB window
  writeText(p, 0, 7);
  ASSERT_TRUE(enc.EncodeWith(p.view(), false, 0, false, rx).status);
  const std::size_t first = rx.deflatedBytes;
  p.fill(0, 0, 192, 64, 0xFFFFFF);
  ASSERT_TRUE(enc.EncodeWith(p.view(), false, 0, false, rx).status);
  const std::size_t cleared = rx.deflatedBytes;
  writeText(p, 0, 7);
  ASSERT_TRUE(enc.EncodeWith(p.view(), false, 0, false, rx).status);
  EXPECT_EQ(rx.pic.rgba, p.rgba);
  EXPECT_LT(rx.deflatedBytes - cleared, first / 3)
      << first << " then " << rx.deflatedBytes - cleared;
}

TEST(DeflateRuns, SmallMessagesAreSearchedThoroughly) {
  // What changes at each keystroke is small, and its like is often far back in the stream (the
  // same letters, a counter's same digits): a deep search finds it for little work. Here a
  // 64 × 32 block of 8 × 8 squares shows a counter's bits, one message per value.
  auto run = [](bool small) {
    DeflateRuns d;
    Picture p(64, 32, 0);
    std::size_t bytes = 0;
    std::vector<std::uint8_t> msg;
    for (unsigned v = 0; v < 60; ++v) {
      for (int bit = 0; bit < 32; ++bit) {
        const bool on = ((bit < 16 ? v >> bit : ~v >> (31 - bit)) & 1) != 0;
        p.fill(bit % 8 * 8, bit / 8 * 8, 8, 8, on ? 0xFFFFFF : 0);
      }
      d.expect(small ? 64 * 32 : kDeflateThoroughPixels + 1);
      EXPECT_TRUE(d.add(p.view(), {0, 0, 64, 32}));
      EXPECT_TRUE(d.finish(msg));
      if (v >= 20) bytes += msg.size();  // once the window holds earlier values
    }
    return bytes;
  };
  const std::size_t thorough = run(true), plain = run(false);
  EXPECT_LT(thorough * 10, plain * 9) << thorough << " against " << plain;
}

TEST(RowMove, FoundOnlyWhereRowsMovedByOneShift) {
  // Segment hashes as small numbers: 100 + i is "line i" of a page, 7 a blank segment; two
  // bands, the second showing `corner` in its first 32 rows.
  auto page = [](int first, int n, int h, int corner = 0) {
    RowHashes r{2, h, std::vector<std::uint64_t>(std::size_t(h) * 2, 7)};
    for (int y = 0; y < n && y < h; ++y)
      for (int c = 0; c < 2; ++c) r.h[std::size_t(y) * 2 + c] = std::uint64_t(100 + first + y);
    for (int y = 0; y < 32 && corner; ++y) r.h[std::size_t(y) * 2 + 1] = std::uint64_t(corner);
    return r;
  };
  struct Case {
    const char* what;
    RowHashes now, before;
    std::vector<RowMove> want;
  };
  const std::vector<Case> cases{
      {"still", page(0, 200, 200), page(0, 200, 200), {}},
      {"up by 4", page(4, 200, 200), page(0, 200, 200), {{0, 2, 0, 196, 4}}},
      {"down by 10", page(0, 200, 200), page(10, 200, 200), {{0, 2, 10, 190, -10}}},
      {"a corner that changed",
       page(4, 200, 200, 1),
       page(0, 200, 200, 2),
       {{0, 1, 0, 196, 4}, {1, 1, 32, 164, 4}}},
      {"too few rows moved", page(4, 30, 200), page(0, 30, 200), {}},
      {"beyond the largest shift", page(300, 400, 400), page(0, 400, 400), {}},
      {"sizes differ", page(4, 200, 200), page(0, 200, 199), {}},
  };
  for (const Case& c : cases) {
    const auto got = findRowMoves(c.now, c.before, kMaxMoveRows, kMinMoveRows);
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const RowMove& g = got[i];
      const RowMove& w = c.want[i];
      EXPECT_EQ(std::vector<int>({g.band, g.bands, g.y, g.h, g.dy}),
                std::vector<int>({w.band, w.bands, w.y, w.h, w.dy}))
          << c.what << " " << i;
    }
  }
}

// A page of text scrolled up 4 px a frame, with a counter in the top-right corner that changes
// every frame, as the benchmark's workload draws it.
struct ScrollingPage {
  Picture pic{640, 256, 0xFFFFFF};
  int line = 0;
  void step(bool first) {
    if (!first) {
      std::memmove(pic.at(0, 0), pic.at(0, 4), std::size_t(640) * 4 * (256 - 4));
      pic.fill(0, 252, 640, 4, 0xFFFFFF);
    }
    for (int l = 0; l < (first ? 18 : 1); ++l) {
      Picture strip(640, 24, 0xFFFFFF);  // a line of letters in rows 8-17
      writeText(strip, 0, std::uint32_t(++line));
      const int y = first ? l * 14 : 256 - 4;
      for (int yy = 0; yy < (first ? 14 : 4); ++yy)
        std::memcpy(pic.at(0, y + yy), strip.at(0, first ? 6 + yy : 10 + yy), std::size_t(640) * 4);
    }
    pic.fill(576, 0, 64, 32, std::uint32_t(line) * 0x010203u);
  }
};

TEST(CopyRows, ScrolledPageIsRebuiltExactlyForAFractionOfTheBytes) {
  auto run = [](bool copy, Receiver& rx) {
    Encoder enc(64, 80, 40, 2);
    enc.Deflate = true;
    enc.Copy = copy;
    ScrollingPage page;
    std::size_t afterFirst = 0;
    for (int f = 0; f < 20; ++f) {
      page.step(f == 0);
      auto r = enc.EncodeWith(page.pic.view(), false, 0, false, rx);
      EXPECT_TRUE(r.status);
      EXPECT_EQ(rx.pic.rgba, page.pic.rgba) << "frame " << f;
      if (f == 0) afterFirst = rx.bytes;
    }
    return rx.bytes - afterFirst;
  };
  Receiver with, without;
  const std::size_t copied = run(true, with);
  const std::size_t plain = run(false, without);
  // Two a frame: the page beside the corner, and the corner's band below the counter.
  EXPECT_EQ(with.copies, 2 * 19);
  EXPECT_EQ(without.copies, 0);
  EXPECT_LT(copied * 4, plain) << copied << " against " << plain;
}

TEST(CopyRows, ViewersOfOnePictureShareItsHashes) {
  // Two viewers of the same scrolling page: the second takes the first one's row hashes of each
  // picture (deflated runs are never shared, so those are all the cache hands out), and both
  // still rebuild every frame exactly, with its Copy messages.
  RunCache cache;
  Encoder a(64, 80, 40, 2), b(64, 80, 40, 2);
  for (Encoder* e : {&a, &b}) {
    e->Deflate = true;
    e->Copy = true;
    e->Shared = &cache;
  }
  Receiver ra, rb;
  ScrollingPage page;
  for (int f = 0; f < 12; ++f) {
    page.step(f == 0);
    ASSERT_TRUE(a.EncodeWith(page.pic.view(), false, 0, false, ra, std::nullopt, f + 1).status);
    ASSERT_TRUE(b.EncodeWith(page.pic.view(), false, 0, false, rb, std::nullopt, f + 1).status);
    ASSERT_EQ(ra.pic.rgba, page.pic.rgba) << "frame " << f;
    ASSERT_EQ(rb.pic.rgba, page.pic.rgba) << "frame " << f;
  }
  EXPECT_EQ(ra.kinds, rb.kinds);
  EXPECT_EQ(rb.copies, ra.copies);
  EXPECT_GT(ra.copies, 10);
  EXPECT_GE(cache.hits(), 12u);
}

TEST(CopyRows, DraggedPanelIsRebuiltExactlyForAFractionOfTheBytes) {
  // A 320 × 192 panel of text dragged right 8 px a frame over a still page of other text.
  Picture panel(320, 192, 0xE8E8F0);
  for (int l = 0; l < 12; ++l) writeText(panel, l, std::uint32_t(500 + l));
  Picture page(1024, 320, 0xFFFFFF);
  for (int l = 0; l < 20; ++l) writeText(page, l, std::uint32_t(900 + l));
  auto frame = [&](int f) {
    Picture p = page;
    const int px = 40 + f * 8;
    for (int y = 0; y < panel.height; ++y)
      std::memcpy(p.at(px, 64 + y), panel.at(0, y), std::size_t(panel.width) * 4);
    return p;
  };
  // hinted: told where the picture changed, as a screen's damage tells (the panel's old and
  // new place), so that only those rows and columns are hashed again.
  auto run = [&](bool copy, bool hinted, Receiver& rx) {
    Encoder enc(64, 80, 40, 2);
    enc.Deflate = true;
    enc.Copy = copy;
    std::size_t afterFirst = 0;
    for (int f = 0; f < 16; ++f) {
      const Picture p = frame(f);
      const std::vector<Rect> damage{Rect{40 + (f - 1) * 8, 64, panel.width + 8, panel.height}};
      const auto hints =
          hinted && f > 0 ? std::optional<std::span<const Rect>>(damage) : std::nullopt;
      EXPECT_TRUE(enc.EncodeWith(p.view(), false, 0, false, rx, hints).status);
      EXPECT_EQ(rx.pic.rgba, p.rgba) << "frame " << f << (hinted ? ", hinted" : "");
      if (f == 0) afterFirst = rx.bytes;
    }
    return rx.bytes - afterFirst;
  };
  Receiver with, hinted, without;
  const std::size_t copied = run(true, false, with);
  const std::size_t copiedHinted = run(true, true, hinted);
  const std::size_t plain = run(false, false, without);
  // From the second move on: the first one finds no column hashes of the picture before.
  EXPECT_GE(with.copies, 14);
  EXPECT_EQ(hinted.copies, with.copies);
  EXPECT_EQ(copiedHinted, copied);
  EXPECT_LT(copied * 3, plain) << copied << " against " << plain;
}

}  // namespace
}  // namespace tolvo::codec
