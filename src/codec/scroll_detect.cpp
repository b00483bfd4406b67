#include "codec/scroll_detect.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tolvo::codec {

namespace {
// Rows sampled when the shifts are counted: every one of them would cost far more for the same
// answer.
constexpr int kVoteEvery = 4;
constexpr std::size_t kMaxVotes = 2048;

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h = (h ^ v) * 0xFF51AFD7ED558CCDull;
  return h ^ (h >> 29);
}
}  // namespace

void rowHashes(const ImageView& image, int bandWidth, RowHashes& out) {
  out.bands = image.width <= 0 ? 0 : (image.width + bandWidth - 1) / bandWidth;
  out.rows = std::max(0, image.height);
  out.h.resize(std::size_t(out.bands) * std::size_t(out.rows));
  rowHashes(image, bandWidth, 0, out.rows, out);
}

void rowHashes(const ImageView& image, int bandWidth, int y0, int y1, RowHashes& out) {
  rowHashes(image, bandWidth, y0, y1, 0, image.width, out);
}

void rowHashes(const ImageView& image, int bandWidth, int y0, int y1, int x0, int x1,
               RowHashes& out) {
  y0 = std::max(y0, 0);
  y1 = std::min(y1, out.rows);
  x0 = std::max(x0, 0);
  x1 = std::min(x1, image.width);
  if (x1 <= x0) return;
  const int c0 = x0 / bandWidth, c1 = std::min(out.bands, (x1 - 1) / bandWidth + 1);
  // A B G R x image hashes as its RGBA conversion, so hashes of either order compare.
  const bool swap = image.bgrx;
  for (int y = y0; y < y1; ++y) {
    const std::uint8_t* row = image.row(y);
    for (int c = c0; c < c1; ++c) {
      const std::size_t x0 = std::size_t(c) * bandWidth * 4;
      const std::size_t n =
          std::min<std::size_t>(std::size_t(bandWidth) * 4, std::size_t(image.width) * 4 - x0);
      const std::uint8_t* p = row + x0;
      // Four words at a time into four hashes, folded at the end: a single chain of
      // multiplications would wait on itself at every word.
      const std::uint64_t seed = 0x9E3779B97F4A7C15ull ^ n;
      std::uint64_t h0 = seed, h1 = seed + 1, h2 = seed + 2, h3 = seed + 3;
      std::size_t i = 0;
      for (; i + 32 <= n; i += 32) {
        Pixels4 a, b;
        std::memcpy(&a, p + i, 16);
        std::memcpy(&b, p + i + 16, 16);
        if (swap) {
          a = rgbaWordsOfBgrx(a);
          b = rgbaWordsOfBgrx(b);
        }
        std::uint64_t v0, v1, v2, v3;
        std::memcpy(&v0, &a, 8);
        std::memcpy(&v1, reinterpret_cast<const std::uint8_t*>(&a) + 8, 8);
        std::memcpy(&v2, &b, 8);
        std::memcpy(&v3, reinterpret_cast<const std::uint8_t*>(&b) + 8, 8);
        h0 = mix(h0, v0);
        h1 = mix(h1, v1);
        h2 = mix(h2, v2);
        h3 = mix(h3, v3);
      }
      std::uint64_t h = mix(mix(mix(h0, h1), h2), h3);
      for (; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, p + i, 8);
        if (swap) {
          v = std::uint64_t(rgbaWordOfBgrx(std::uint32_t(v))) |
              std::uint64_t(rgbaWordOfBgrx(std::uint32_t(v >> 32))) << 32;
        }
        h = mix(h, v);
      }
      std::uint8_t tail[8];  // under 8 bytes of whole pixels: none or one
      std::memcpy(tail, p + i, n - i);
      if (swap && n - i >= 4) {
        std::uint32_t v;
        std::memcpy(&v, tail, 4);
        v = rgbaWordOfBgrx(v);
        std::memcpy(tail, &v, 4);
      }
      for (std::size_t k = 0; i < n; ++i, ++k) h = (h ^ tail[k]) * 0x100000001B3ull;
      out.h[std::size_t(y) * std::size_t(out.bands) + std::size_t(c)] = h;
    }
  }
}

void columnHashes(const ImageView& image, int bandHeight, RowHashes& out) {
  out.bands = image.height <= 0 ? 0 : (image.height + bandHeight - 1) / bandHeight;
  out.rows = std::max(0, image.width);
  out.h.resize(std::size_t(out.bands) * std::size_t(out.rows));
  columnHashes(image, bandHeight, 0, image.height, 0, image.width, out);
}

void columnHashes(const ImageView& image, int bandHeight, int y0, int y1, int x0, int x1,
                  RowHashes& out) {
  x0 = std::max(x0, 0);
  x1 = std::min(x1, out.rows);
  if (x1 <= x0) return;
  const int w = x1 - x0;
  std::vector<std::uint64_t> acc(static_cast<std::size_t>(w));
  const int b0 = std::max(0, y0) / bandHeight;
  const int b1 = std::min(out.bands, (std::min(y1, image.height) + bandHeight - 1) / bandHeight);
  for (int b = b0; b < b1; ++b) {
    const int r0 = b * bandHeight, r1 = std::min(image.height, r0 + bandHeight);
    std::fill(acc.begin(), acc.end(), 0x9E3779B97F4A7C15ull ^ std::uint64_t(r1 - r0));
    for (int y = r0; y < r1; ++y) {
      const std::uint8_t* p = image.row(y) + std::size_t(x0) * 4;
      for (int x = 0; x < w; ++x) {
        std::uint32_t v;
        std::memcpy(&v, p + std::size_t(x) * 4, 4);
        if (image.bgrx) v = rgbaWordOfBgrx(v);
        std::uint64_t h = (acc[std::size_t(x)] ^ v) * 0xFF51AFD7ED558CCDull;
        acc[std::size_t(x)] = h ^ (h >> 29);
      }
    }
    for (int x = 0; x < w; ++x)
      out.h[std::size_t(x0 + x) * std::size_t(out.bands) + std::size_t(b)] = acc[std::size_t(x)];
  }
}

int changedSegments(const RowHashes& now, const RowHashes& before) {
  if (now.h.size() != before.h.size()) return int(now.h.size());
  int n = 0;
  for (std::size_t i = 0; i < now.h.size(); ++i) n += now.h[i] != before.h[i];
  return n;
}

std::vector<RowMove> findRowMoves(const RowHashes& now, const RowHashes& before, int maxShift,
                                  int minRows, int hint) {
  std::vector<RowMove> out;
  const int rows = now.rows, bands = now.bands;
  if (rows == 0 || bands == 0 || before.rows != rows || before.bands != bands) return out;

  // The shift that explains the most changed segments, counted over the changed ones alone (a
  // typed letter changes a handful; only a scroll or a dragged window changes many).
  // A segment like the one above it (a plain background) would match at any shift: it is no
  // evidence of one.
  std::vector<std::pair<int, int>> changed;  // (row, band), sampled rows
  for (int y = 1; y < rows; y += kVoteEvery)
    for (int c = 0; c < bands; ++c)
      if (now.at(y, c) != before.at(y, c) && now.at(y, c) != now.at(y - 1, c))
        changed.emplace_back(y, c);
  if (int(changed.size()) * kVoteEvery < minRows) return out;
  // A whole screen of changes is judged on an even sample of them.
  if (changed.size() > kMaxVotes) {
    const std::size_t n = changed.size();
    for (std::size_t i = 0; i < kMaxVotes; ++i) changed[i] = changed[i * n / kMaxVotes];
    changed.resize(kMaxVotes);
  }
  auto explained = [&](int dy) {
    long count = 0;
    for (const auto& [y, c] : changed) {
      const int from = y + dy;
      count += from >= 0 && from < rows && now.at(y, c) == before.at(from, c);
    }
    return count;
  };
  int bestShift = 0;
  long bestCount = 0;
  // A page scrolls on by the same step: when the hint explains nearly every change, it stands.
  if (hint != 0 && hint >= -maxShift && hint <= maxShift) {
    bestCount = explained(hint);
    bestShift = hint;
  }
  if (bestCount * 10 < long(changed.size()) * 9) {
    for (int dy = -maxShift; dy <= maxShift; ++dy) {
      if (dy == 0 || dy == hint) continue;
      if (const long count = explained(dy); count > bestCount) {
        bestCount = count;
        bestShift = dy;
      }
    }
  }
  if (bestCount * kVoteEvery < minRows) return out;

  // Per band, its longest stretch of matching rows at that shift that explains changes of at
  // least half the least stretch (a still, plain band matches any shift and gains nothing).
  const int dy = bestShift;
  const int y0 = std::max(0, -dy), y1 = std::min(rows, rows - dy);
  std::vector<RowMove> per(static_cast<std::size_t>(bands));
  for (int c = 0; c < bands; ++c) {
    RowMove best{c, 1, 0, 0, dy};
    for (int y = y0; y < y1;) {
      if (now.at(y, c) != before.at(y + dy, c)) {
        ++y;
        continue;
      }
      int e = y;
      int changed = 0;
      while (e < y1 && now.at(e, c) == before.at(e + dy, c)) {
        changed += now.at(e, c) != before.at(e, c);
        ++e;
      }
      if (e - y > best.h && changed * 2 >= minRows) best = RowMove{c, 1, y, e - y, dy};
      y = e;
    }
    per[std::size_t(c)] = best;
  }
  // Neighbouring bands with the same stretch make one move.
  for (int c = 0; c < bands;) {
    const RowMove& m = per[std::size_t(c)];
    int e = c + 1;
    while (e < bands && per[std::size_t(e)].y == m.y && per[std::size_t(e)].h == m.h) ++e;
    if (m.h >= minRows) out.push_back(RowMove{c, e - c, m.y, m.h, dy});
    c = e;
  }
  return out;
}

}  // namespace tolvo::codec
