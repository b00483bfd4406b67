// A read-only view of an RGBA picture: the encoder works on whatever buffer the capture or the
// scaler produced, including a window into a larger one, without copying it first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvo::codec {

struct ImageView {
  const std::uint8_t* pixels = nullptr;  // top-left pixel; 4 bytes per pixel, R G B A
  int width = 0;
  int height = 0;
  std::ptrdiff_t stride = 0;  // bytes from one row to the next; 0 means packed (width × 4)

  std::ptrdiff_t rowBytes() const { return stride != 0 ? stride : std::ptrdiff_t(width) * 4; }
  const std::uint8_t* row(int y) const { return pixels + std::ptrdiff_t(y) * rowBytes(); }
};

}  // namespace tolvo::codec
