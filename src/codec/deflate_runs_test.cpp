// Few-colour runs through the shared deflate stream: a receiver that inflates every message in
// one stream (afresh at each Size) rebuilds exactly the pictures sent.
#include "codec/deflate_runs.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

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
  std::size_t deflatedBytes = 0;

  ~Receiver() {
    if (live) inflateEnd(&z);
  }
  base::Status operator()(std::span<const std::uint8_t> m) {
    kinds.push_back(m[0]);
    if (m[0] == kMsgSize) {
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
      Bytes out(64 << 20);
      z.next_in = const_cast<Bytef*>(m.data() + kDeflateHeader);
      z.avail_in = uInt(m.size() - kDeflateHeader);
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
  // Each changed tile row went as one record, all 20 tiles of it at once.
  EXPECT_EQ(rx.narrowest, 1280);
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
  EXPECT_LT(rx.deflatedBytes - cleared, first / 3) << first << " then " << rx.deflatedBytes - cleared;
}

}  // namespace
}  // namespace tolvo::codec
