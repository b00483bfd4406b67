// The scaled frame: how big a frame the technician's viewer needs, and the box-average scaler
// that produces it from a capture. The scaler's output buffer belongs to one stream and is reused
// while its size stays the same.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/function_ref.h"
#include "codec/image.h"
#include "platform/image.h"

namespace tolvo::base {
class WorkerPool;
}

namespace tolvo::stream {

class RowWorkers;

// An RGBA picture with its origin at (0, 0), rows packed. Filled from a capture in either order.
class Frame {
 public:
  int width() const { return w_; }
  int height() const { return h_; }
  const std::uint8_t* data() const { return pix_.data(); }
  std::uint8_t* data() { return pix_.data(); }
  std::uint8_t* row(int y) { return pix_.data() + std::size_t(y) * std::size_t(w_) * 4; }

  codec::ImageView view() const { return {pix_.data(), w_, h_, 0}; }
  platform::Image image() const { return {w_, h_, {pix_.data(), pix_.size()}}; }

  // Makes the frame w × h; keeps the pixels (and allocates nothing) when the size is unchanged.
  void resize(int w, int h);

 private:
  friend const Frame& scaleFrame(Frame&, const platform::Image&, int, int, RowWorkers&, int, int);
  int w_ = 0;
  int h_ = 0;
  std::vector<std::uint8_t> pix_;
  // Scaler scratch kept with the frame so that a frame of an unchanged size allocates nothing.
  std::vector<int> xs_;               // column borders in the source
  std::vector<std::uint64_t> magic_;  // reciprocals by pixel count
};

// The frame size for an area of areaW × areaH desktop pixels and a viewer of viewW × viewH: the
// area divided by the largest of 1, 1.25, 1.5, 2, 2.5, 3, 4, 5, 6, 8 that still fills the viewer
// (never up, never by more than 8); the area itself when the viewer size is unknown (0).
std::pair<int, int> frameSize(int areaW, int areaH, int viewW, int viewH);

// The threads that share row work: as many as logical processors, at most 8, the caller
// included. One parallelRows at a time per RowWorkers.
class RowWorkers {
 public:
  // workers <= 0: logical processors, at most 8.
  explicit RowWorkers(int workers = 0);
  ~RowWorkers();
  RowWorkers(const RowWorkers&) = delete;
  RowWorkers& operator=(const RowWorkers&) = delete;
  int size() const;

 private:
  friend void parallelRows(RowWorkers&, int, base::FunctionRef<void(int, int)>);
  std::unique_ptr<base::WorkerPool> pool_;
};

// Calls work(begin, end) over rows [0, n): fewer than 64 rows in one call on the calling thread,
// otherwise in equal contiguous bands, one per worker, and returns when all are done.
void parallelRows(RowWorkers& workers, int n, base::FunctionRef<void(int begin, int end)> work);

// Scales `src` to W × H into `dst` by averaging the box of source pixels behind each output
// pixel ((sum + n/2) / n per channel, alpha 255). When W × H is not smaller than the source in
// either direction, the source is copied at its own size instead. Returns `dst`.
// [rowBegin, rowEnd) limits the work to those output rows (rowEnd < 0: to the last) when `dst`
// already has the output size; the other rows keep their pixels.
const Frame& scaleFrame(Frame& dst, const platform::Image& src, int W, int H, RowWorkers& workers,
                        int rowBegin = 0, int rowEnd = -1);

// Copies n pixels of `src` from (x, y) to `dst` as R, G, B, A.
void copyRgba(std::uint8_t* dst, const platform::Image& src, int x, int y, int n);

// Copies `src` into `dst` at its own size.
const Frame& copyFrame(Frame& dst, const platform::Image& src, RowWorkers& workers);

}  // namespace tolvo::stream
