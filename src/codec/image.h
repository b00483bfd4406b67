// A read-only view of an RGBA picture: the encoder works on whatever buffer the capture or the
// scaler produced, including a window into a larger one, without copying it first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tolvo::codec {

struct ImageView {
  const std::uint8_t* pixels = nullptr;  // top-left pixel; 4 bytes per pixel, R G B A
  int width = 0;
  int height = 0;
  std::ptrdiff_t stride = 0;  // bytes from one row to the next; 0 means packed (width × 4)
  // The pixels are B G R x as an X server or GDI keeps them (x ignored), left unconverted to
  // save a pass over every frame. The encoder sends exactly what it sends for the same picture
  // in RGBA with alpha 255.
  bool bgrx = false;

  std::ptrdiff_t rowBytes() const { return stride != 0 ? stride : std::ptrdiff_t(width) * 4; }
  const std::uint8_t* row(int y) const { return pixels + std::ptrdiff_t(y) * rowBytes(); }
};

// One B, G, R, x pixel read little-endian (0xxxRRGGBB) as the word of R, G, B, 255 (0xFFBBGGRR).
inline std::uint32_t rgbaWordOfBgrx(std::uint32_t v) {
  return ((v >> 16) & 0xFFu) | (v & 0xFF00u) | ((v & 0xFFu) << 16) | 0xFF000000u;
}

// Four pixels as one value: GCC and Clang compile the operators below to vector instructions
// (SSE2 on any x86-64), where their optimiser at -O2 leaves a loop of single pixels scalar. The
// comparisons and conversions of whole frames go through these.
typedef std::uint32_t Pixels4 __attribute__((vector_size(16)));

inline Pixels4 rgbaWordsOfBgrx(Pixels4 v) {
  return ((v >> 16) & 0xFFu) | (v & 0xFF00u) | ((v & 0xFFu) << 16) | 0xFF000000u;
}

// Converts `pixels` B, G, R, x pixels into R, G, B, 255. `dst` may be `src` (in place); the two
// must not overlap otherwise.
inline void bgrxToRgbaRow(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
  const std::size_t whole = pixels & ~std::size_t(3);
  for (std::size_t i = 0; i < whole; i += 4) {
    Pixels4 v;
    std::memcpy(&v, src + i * 4, 16);
    v = rgbaWordsOfBgrx(v);
    std::memcpy(dst + i * 4, &v, 16);
  }
  for (std::size_t i = whole; i < pixels; ++i) {
    std::uint32_t v;
    std::memcpy(&v, src + i * 4, 4);
    v = rgbaWordOfBgrx(v);
    std::memcpy(dst + i * 4, &v, 4);
  }
}

}  // namespace tolvo::codec
