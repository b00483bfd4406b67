// Deterministic pictures for the codec's tests and benchmarks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "codec/image.h"

namespace tolvo::codec::testing {

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;

  Picture() = default;
  // The vector starts zeroed, so this fill is also what sets each alpha to 255; the default
  // picture is opaque white.
  Picture(int w, int h, std::uint32_t rgb = 0xFFFFFF)
      : width(w), height(h), rgba(std::size_t(w) * h * 4) {
    fill(0, 0, w, h, rgb);
  }

  // The view borrows the vector's memory, so it must not outlive the picture or a resize of
  // `rgba`.
  ImageView view() const { return ImageView{rgba.data(), width, height, 0}; }
  std::uint8_t* at(int x, int y) { return rgba.data() + (std::size_t(y) * width + x) * 4; }
  const std::uint8_t* at(int x, int y) const {
    return rgba.data() + (std::size_t(y) * width + x) * 4;
  }
  // `rgb` is written 0xRRGGBB, so 0x2B579A is stored as bytes 2B 57 9A. The keys of rgbOf run the
  // other way: the same pixel gives 0x9A572B.
  void set(int x, int y, std::uint32_t rgb, std::uint8_t alpha = 255) {
    std::uint8_t* p = at(x, y);
    p[0] = std::uint8_t(rgb >> 16);
    p[1] = std::uint8_t(rgb >> 8);
    p[2] = std::uint8_t(rgb);
    p[3] = alpha;
  }
  // Nothing is clipped: the rectangle must lie inside the picture. A zero or negative size paints
  // nothing.
  void fill(int x, int y, int w, int h, std::uint32_t rgb) {
    for (int yy = y; yy < y + h; ++yy)
      for (int xx = x; xx < x + w; ++xx) set(xx, yy, rgb);
  }
};

// A small, fast, seeded generator (xorshift32).
struct Rng {
  std::uint32_t s;
  // Zero would stay zero through every shift and XOR, so seed 0 is replaced by 1 and gives the
  // same sequence as seed 1.
  explicit Rng(std::uint32_t seed) : s(seed ? seed : 1) {}
  std::uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
};

// Every pixel random: no tile is few-coloured and JPEG cannot compress it much.
inline void fillNoise(Picture& p, std::uint32_t seed, int x = 0, int y = 0, int w = -1,
                      int h = -1) {
  // A negative size means up to the right or bottom edge, counted from x and y.
  if (w < 0) w = p.width - x;
  if (h < 0) h = p.height - y;
  Rng rng(seed);
  for (int yy = y; yy < y + h; ++yy)
    for (int xx = x; xx < x + w; ++xx) p.set(xx, yy, rng.next() & 0xFFFFFF);
}

// Photographic stand-in: smooth colour gradients and soft blobs with a little grain.
inline Picture photo(int w, int h, std::uint32_t seed) {
  Picture p(w, h);
  Rng rng(seed);
  struct Blob {
    double x, y, r, cr, cg, cb;
  };
  std::vector<Blob> blobs;
  for (int i = 0; i < 12; ++i) {
    // Braces fix the order of the draws from left to right, which keeps a seed's picture the same
    // everywhere. The colour offsets are cast to double before 64 is taken away, as unsigned
    // values would wrap; they run from -64 to 63.
    blobs.push_back(Blob{double(rng.next() % w), double(rng.next() % h), 60.0 + rng.next() % 400,
                         double(rng.next() % 128) - 64, double(rng.next() % 128) - 64,
                         double(rng.next() % 128) - 64});
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double r = 48 + 160.0 * x / w, g = 48 + 160.0 * y / h,
             b = 128 + 60 * std::sin(0.01 * (x + y));
      for (const Blob& bl : blobs) {
        const double dx = x - bl.x, dy = y - bl.y;
        // The weight is 1 at the blob's centre and falls to about 0.37 at distance r.
        const double k = std::exp(-(dx * dx + dy * dy) / (bl.r * bl.r));
        r += k * bl.cr;
        g += k * bl.cg;
        b += k * bl.cb;
      }
      // Fine texture (foliage, fabric): what makes a photograph cost bits.
      const double t = 14 * std::sin(0.31 * x + 2.0 * std::sin(0.047 * y)) *
                       std::sin(0.23 * y + 1.5 * std::sin(0.061 * x));
      r += t;
      g += 0.8 * t;
      b -= 0.5 * t;
      // One draw serves all three channels, each taking its grain from a different shift of it.
      const std::uint32_t noise = rng.next();
      auto c = [&](double v, int shift) {
        const int grain = int((noise >> shift) % 17) - 8;
        return std::uint32_t(std::clamp(int(v) + grain, 0, 255));
      };
      p.set(x, y, c(r, 0) << 16 | c(g, 8) << 8 | c(b, 16));
    }
  }
  return p;
}

// A desktop-like picture: a plain background, dark "text" strokes in a few shades.
inline Picture desktop(int w, int h) {
  Picture p(w, h, 0xF3F3F3);
  p.fill(0, 0, w, std::min(h, 30), 0x2B579A);
  // The bound leaves room for strokes ten rows high: with h = 100 the lines start at 60 and 80,
  // and the last ends before row 90.
  for (int line = 0; 60 + line * 20 < h - 10; ++line) {
    const int y = 60 + line * 20;
    for (int x = 20; x < w - 20; x += 9) {
      // x / 9 grows by one per stroke, so each seventh stroke is left out; adding `line` moves the
      // gaps one stroke to the left on each further line.
      if ((x / 9 + line) % 7 == 0) continue;  // word gaps
      p.fill(x, y, 6, 10, (x / 9) % 3 == 0 ? 0x202020 : 0x404040);
    }
  }
  return p;
}

}  // namespace tolvo::codec::testing
