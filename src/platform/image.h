// The captured picture handed to the scaler and the tile encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tolvo::base {
class WorkerPool;
}

namespace tolvo::platform {

// A view of an RGBA image: w × h pixels, rows packed top-down (w × 4 bytes each), each pixel
// R, G, B, A. The view does not own its pixels: a screen returns its own buffer, which the next
// capture overwrites, so a caller copies what it keeps.
struct Image {
  int w = 0;
  int h = 0;
  std::span<const std::uint8_t> pix;
  // Each pixel is B, G, R, x instead (x meaning nothing): only from Screen::captureAnyOrder,
  // for a reader that converts what it reads.
  bool bgrx = false;

  std::size_t stride() const { return static_cast<std::size_t>(w) * 4; }
  const std::uint8_t* at(int x, int y) const {
    return pix.data() + static_cast<std::size_t>(y) * stride() + static_cast<std::size_t>(x) * 4;
  }
};

// Whether a capture shows only black (the secure desktop or a screen that could not be read):
// a grid of about 16 × 16 samples all with (R | G | B) <= 8.
bool allBlack(const Image& img);

// Converts `pixels` pixels of B, G, R, x into R, G, B, 255 on the calling thread. `dst` may be
// `src` (in place); the two must not overlap otherwise.
void bgrxToRgba(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels);

// The same conversion for whole screens: above 0xFFFFF pixels the work is split into equal
// contiguous ranges over up to 8 workers (never more than the logical processors, and only when
// that is more than one). The workers are started on the first large conversion and kept, so a
// capture of an unchanged size allocates nothing. One caller at a time.
class BgrxConverter {
 public:
  BgrxConverter();
  ~BgrxConverter();
  BgrxConverter(const BgrxConverter&) = delete;
  BgrxConverter& operator=(const BgrxConverter&) = delete;

  void convert(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels);
  // Number of workers a large conversion uses (1 means the calling thread alone).
  int workers() const;

 private:
  int workers_ = 1;
  std::unique_ptr<base::WorkerPool> pool_;  // started on the first large conversion
};

}  // namespace tolvo::platform
