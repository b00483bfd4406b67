/*
 * Compares tiles with a stored RGBA copy and counts their distinct colours up to a limit. The
 * change test works on one row of tiles, by whole pixel rows or by flagged tiles, and leaves each
 * comparison to samePixels, which converts B G R x pixels on the way. The colour count feeds pixel
 * keys into a ColorSet, a hash table with linear probing. The caller lends that set and each count
 * clears it, so it can be reused from tile to tile but not shared by threads running at once.
 */
#include "codec/tile_classify.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tolvo::codec {

namespace {
constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;  // no RGB key has a high byte
}

ColorSet::ColorSet(int capacity) : capacity_(capacity > 0 ? capacity : 0) {
  // At most half full, so probe chains stay short.
  std::size_t slots = std::bit_ceil(std::size_t(capacity_) * 2 + 2);
  // A power of two lets the mask stand in for a modulo: capacity 100 asks for 202 slots, gets 256
  // and the mask 255. Some slot is always empty, even at capacity 0, and that is what ends the
  // probe loops.
  mask_ = slots - 1;
  keys_.assign(slots, kEmpty);
  indexes_.assign(slots, -1);
  order_.reserve(capacity_);
  used_.reserve(capacity_);
}

void ColorSet::clear() {
  // Only occupied slots are reset, so the cost follows the colours held, not the table size. Old
  // entries in indexes_ may stay, as they are read only where a key matches.
  for (std::uint32_t slot : used_) keys_[slot] = kEmpty;
  used_.clear();
  order_.clear();
}

std::size_t ColorSet::slotOf(std::uint32_t rgb) const {
  // The product wraps at 32 bits. Its low eight bits depend only on the key's low byte, so they
  // are dropped.
  return (std::size_t(rgb * 0x9E3779B1u) >> 8) & mask_;
}

bool ColorSet::insert(std::uint32_t rgb) {
  std::size_t slot = slotOf(rgb);
  while (keys_[slot] != kEmpty) {
    if (keys_[slot] == rgb) return false;
    slot = (slot + 1) & mask_;
  }
  if (size() >= capacity_) return true;  // full: the caller has already passed its limit
  keys_[slot] = rgb;
  indexes_[slot] = std::int32_t(order_.size());
  used_.push_back(std::uint32_t(slot));
  order_.push_back(rgb);
  return true;
}

int ColorSet::find(std::uint32_t rgb) const {
  std::size_t slot = slotOf(rgb);
  while (keys_[slot] != kEmpty) {
    if (keys_[slot] == rgb) return indexes_[slot];
    slot = (slot + 1) & mask_;
  }
  return -1;
}

bool samePixels(const ImageView& image, const std::uint8_t* a, const std::uint8_t* rgba,
                std::size_t n) {
  if (!image.bgrx) return std::memcmp(a, rgba, n) == 0;
  // Sixteen pixels at a time with no early exit inside, so the compiler vectorises the block.
  const std::size_t pixels = n / 4;
  std::size_t i = 0;
  for (; i + 16 <= pixels; i += 16) {
    Pixels4 diff{};
    for (std::size_t k = i; k < i + 16; k += 4) {
      Pixels4 v, w;
      std::memcpy(&v, a + k * 4, 16);
      std::memcpy(&w, rgba + k * 4, 16);
      // XOR leaves a bit set wherever the pixels differ, and OR gathers these over the block for a
      // single test.
      diff |= rgbaWordsOfBgrx(v) ^ w;
    }
    if ((diff[0] | diff[1] | diff[2] | diff[3]) != 0) return false;
  }
  for (; i < pixels; ++i) {
    std::uint32_t v, w;
    std::memcpy(&v, a + i * 4, 4);
    std::memcpy(&w, rgba + i * 4, 4);
    if (rgbaWordOfBgrx(v) != w) return false;
  }
  return true;
}

bool markChangedTiles(const ImageView& image, const std::uint8_t* prev, int y, int h, int tile,
                      std::span<std::uint8_t> changed, const std::uint8_t* only) {
  std::fill(changed.begin(), changed.end(), std::uint8_t(0));
  const std::size_t rowBytes = std::size_t(image.width) * 4;
  // The span's size sets the number of tiles, so it must match the image width: for a column
  // starting past the right edge, the unsigned width - x below would wrap.
  const int cols = int(changed.size());
  int found = 0;
  if (only != nullptr) {
    for (int c = 0; c < cols; ++c) {
      if (!only[c]) continue;
      const std::size_t x = std::size_t(c) * tile;
      // The last tile may be narrower: with width 100 and tile 64, column 1 starts at x = 64 and
      // compares 36 pixels, or 144 bytes.
      const std::size_t n = std::min<std::size_t>(tile, image.width - x) * 4;
      for (int yy = y; yy < y + h; ++yy) {
        if (!samePixels(image, image.row(yy) + x * 4, prev + std::size_t(yy) * rowBytes + x * 4,
                        n)) {
          changed[c] = 1;
          ++found;
          break;
        }
      }
    }
    return found > 0;
  }
  for (int yy = y; yy < y + h && found < cols; ++yy) {
    const std::uint8_t* a = image.row(yy);
    const std::uint8_t* b = prev + std::size_t(yy) * rowBytes;
    if (samePixels(image, a, b, rowBytes)) continue;
    for (int c = 0; c < cols; ++c) {
      // Skipping marked tiles also counts each one once, so `found` reaches `cols` exactly when
      // all have changed and the outer loop can stop.
      if (changed[c]) continue;
      const std::size_t x = std::size_t(c) * tile;
      const std::size_t n = std::min<std::size_t>(tile, image.width - x) * 4;
      if (!samePixels(image, a + x * 4, b + x * 4, n)) {
        changed[c] = 1;
        ++found;
      }
    }
  }
  return found > 0;
}

bool fewColors(const ImageView& image, Rect tile, int limit, ColorSet& set) {
  set.clear();
  if (limit < 0) limit = 0;
  // A tile cannot hold more colours than pixels, so the set never has to grow past that.
  if (limit >= tile.w * tile.h) return true;
  for (int y = tile.y; y < tile.y + tile.h; ++y) {
    const std::uint8_t* px = image.row(y) + std::size_t(tile.x) * 4;
    // No pixel key equals kEmpty, so the first pixel of each row always reaches the set; after it,
    // runs of one colour skip the hashing.
    std::uint32_t last = kEmpty;
    for (int x = 0; x < tile.w; ++x, px += 4) {
      std::uint32_t rgb = rgbOf(px);
      if (rgb == last) continue;
      last = rgb;
      // With limit 2, the third colour brings the size to 3 and ends the scan. A set with room for
      // only 2 would drop that colour, stay at size 2 and let the tile pass.
      if (set.insert(rgb) && set.size() > limit) return false;
    }
  }
  return true;
}

}  // namespace tolvo::codec
