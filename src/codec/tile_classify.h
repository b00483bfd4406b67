// The per-tile decisions of the screen encoder: has a tile changed since the last delivered
// image, and does it hold few enough colours to go out as PNG.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "codec/image.h"

namespace tolvo::codec {

// A pixel rectangle inside an image.
struct Rect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  bool operator==(const Rect&) const = default;
};

// A set of RGB colours that never allocates after construction. Keys come from rgbOf.
class ColorSet {
 public:
  // Room for at least `capacity` colours.
  explicit ColorSet(int capacity = 0);

  void clear();
  // Adds the colour; false when it was already there.
  bool insert(std::uint32_t rgb);
  // The index the colour was given when first inserted, or -1.
  int find(std::uint32_t rgb) const;
  int size() const { return int(order_.size()); }
  int capacity() const { return capacity_; }
  // The colours in the order they were first inserted.
  std::span<const std::uint32_t> colors() const { return order_; }

 private:
  std::size_t slotOf(std::uint32_t rgb) const;

  int capacity_ = 0;
  std::size_t mask_ = 0;
  std::vector<std::uint32_t> keys_;    // kEmpty or a colour
  std::vector<std::int32_t> indexes_;  // insertion index per occupied slot
  std::vector<std::uint32_t> order_;   // reserved to capacity_, never grows past it
  std::vector<std::uint32_t> used_;    // occupied slots, for a cheap clear
};

// The colour of an RGBA pixel without its alpha, as R | G << 8 | B << 16: one 32-bit load and
// a mask on little-endian machines, which matters in loops over every pixel.
inline std::uint32_t rgbOf(const std::uint8_t* px) {
  std::uint32_t v;
  std::memcpy(&v, px, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v & 0xFFFFFFu;
}

// Whether the `n` bytes at `a`, pixels of `image`, are the RGBA bytes at `rgba` (compared as
// their RGBA conversion when the image is B G R x).
bool samePixels(const ImageView& image, const std::uint8_t* a, const std::uint8_t* rgba,
                std::size_t n);

// Change test for one row of tiles: rows [y, y + h) of `image` against the same rows of
// `prev`, a packed RGBA copy of an image of the same size. A tile is unchanged only when each of
// its pixel rows is byte-identical (all four channels) to `prev`; a B G R x image is compared as
// its RGBA conversion. Sets changed[c] to 1 for every
// changed tile c of the row (the rest to 0) and returns whether any changed. Whole pixel rows
// are compared first, so a still screen costs one comparison per row and nothing more.
// With `only` (one flag per tile of the row), the tiles not flagged are taken as unchanged and
// not read: a typed letter costs the comparison of its own tile, not of its whole row.
bool markChangedTiles(const ImageView& image, const std::uint8_t* prev, int y, int h, int tile,
                      std::span<std::uint8_t> changed, const std::uint8_t* only = nullptr);

// True unless the tile has more than `limit` distinct colours (R, G, B; alpha ignored). On a
// B G R x image the keys have R and B swapped, which changes no count. Counting
// stops as soon as the limit is passed. `set` must have room for min(limit, tile pixels) + 1
// colours.
bool fewColors(const ImageView& image, Rect tile, int limit, ColorSet& set);

}  // namespace tolvo::codec
