// Turns one rectangle of the screen into a JPEG or a PNG, written straight into memory the
// caller reserved for it. One writer per encoder worker: it keeps its TurboJPEG handle, its
// conversion buffers and the PNG encoder's working memory from one frame to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "codec/image.h"
#include "codec/tile_classify.h"

namespace tolvo::codec {

class PngArena;

class RunWriter {
 public:
  RunWriter();
  ~RunWriter();
  RunWriter(const RunWriter&) = delete;
  RunWriter& operator=(const RunWriter&) = delete;

  // Sizes the conversion buffers for rectangles up to maxW × maxH, so that frames of that
  // geometry never allocate.
  void prepare(int maxW, int maxH);

  // Bytes that jpeg() or png() may need for a w × h rectangle, whatever the content.
  static std::size_t bound(int w, int h);

  // Baseline JPEG (4:2:0) of `rect` at `quality` into out[0, cap); cap >= bound(). Returns the
  // length written.
  base::Result<std::size_t> jpeg(const ImageView& image, Rect rect, int quality, std::uint8_t* out,
                                 std::size_t cap);

  // PNG of `rect` into out[0, cap); cap >= bound(). Alpha is not carried (a JPEG cannot carry it
  // either, and the colour count ignores it): up to 256 colours give an indexed image at the
  // smallest bit depth that holds the palette, more give 8-bit RGB; never filtered, deflate
  // level 1.
  base::Result<std::size_t> png(const ImageView& image, Rect rect, std::uint8_t* out,
                                std::size_t cap);

 private:
  void* tj_ = nullptr;  // tjhandle, made on first use
  ColorSet palette_{256};
  std::vector<std::uint8_t> indexes_;  // one palette index per pixel
  std::vector<std::uint8_t> packed_;   // the PNG's own rows
  std::vector<std::uint8_t> rgba_;     // a B G R x rectangle converted for png()
  std::unique_ptr<PngArena> arena_;
};

}  // namespace tolvo::codec
