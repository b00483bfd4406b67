// The whole-frame pixel passes (comparison, conversion, row hashes) work on several pixels at a
// time with a single-pixel tail; every length and place of a difference must give what one pixel
// at a time gives, in either pixel order.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/image.h"
#include "codec/scroll_detect.h"
#include "codec/tile_classify.h"

namespace tolvo::codec {
namespace {

// `n` pixels as R G B 255 and the same as B G R x with junk in x.
struct Pair {
  std::vector<std::uint8_t> rgba, bgrx;
  explicit Pair(int n) : rgba(std::size_t(n) * 4), bgrx(std::size_t(n) * 4) {
    for (int i = 0; i < n; ++i) {
      const std::uint8_t r = std::uint8_t(i * 37 + 1), g = std::uint8_t(i * 11 + 2),
                         b = std::uint8_t(i * 5 + 3);
      std::uint8_t* p = &rgba[std::size_t(i) * 4];
      p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
      std::uint8_t* q = &bgrx[std::size_t(i) * 4];
      q[0] = b, q[1] = g, q[2] = r, q[3] = std::uint8_t(i * 91);
    }
  }
};

TEST(Pixels, ComparisonFindsEveryDifferenceAtEveryLength) {
  for (int n = 0; n <= 40; ++n) {
    Pair p(n);
    const ImageView bgrx{p.bgrx.data(), n, 1, 0, true};
    const ImageView rgba{p.rgba.data(), n, 1, 0, false};
    EXPECT_TRUE(samePixels(bgrx, p.bgrx.data(), p.rgba.data(), std::size_t(n) * 4)) << n;
    for (int at = 0; at < n; ++at) {
      for (int channel = 0; channel < 4; ++channel) {
        std::vector<std::uint8_t> other = p.rgba;
        other[std::size_t(at) * 4 + channel] ^= 0x40;
        EXPECT_FALSE(samePixels(bgrx, p.bgrx.data(), other.data(), std::size_t(n) * 4))
            << n << " pixels, pixel " << at << ", channel " << channel;
        EXPECT_FALSE(samePixels(rgba, p.rgba.data(), other.data(), std::size_t(n) * 4));
      }
    }
  }
}

TEST(Pixels, ConversionMatchesOnePixelAtATimeAndWorksInPlace) {
  for (int n = 0; n <= 11; ++n) {
    Pair p(n);
    std::vector<std::uint8_t> out(p.bgrx.size()), inPlace = p.bgrx;
    bgrxToRgbaRow(p.bgrx.data(), out.data(), std::size_t(n));
    bgrxToRgbaRow(inPlace.data(), inPlace.data(), std::size_t(n));
    EXPECT_EQ(out, p.rgba) << n;
    EXPECT_EQ(inPlace, p.rgba) << n;
  }
}

TEST(Pixels, RowHashesAgreeInEitherOrderAndSeeEveryPixel) {
  // Bands of 64 over widths that leave tails of every kind (not a whole word, not whole lanes).
  for (int w : {1, 3, 8, 13, 64, 70, 100, 129}) {
    Pair p(w);
    const ImageView bgrx{p.bgrx.data(), w, 1, 0, true};
    const ImageView rgba{p.rgba.data(), w, 1, 0, false};
    RowHashes a, b;
    rowHashes(bgrx, 64, a);
    rowHashes(rgba, 64, b);
    EXPECT_EQ(a.h, b.h) << w;
    for (int at = 0; at < w; ++at) {
      std::vector<std::uint8_t> other = p.rgba;
      other[std::size_t(at) * 4 + 1] ^= 1;
      RowHashes c;
      rowHashes(ImageView{other.data(), w, 1, 0, false}, 64, c);
      EXPECT_NE(c.at(0, at / 64), b.at(0, at / 64)) << w << " wide, pixel " << at;
    }
  }
}

}  // namespace
}  // namespace tolvo::codec
