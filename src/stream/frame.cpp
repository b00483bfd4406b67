#include "stream/frame.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

#include "base/worker_pool.h"

namespace tolvo::stream {

namespace {
constexpr int kParallelRows = 64;
constexpr int kMaxWorkers = 8;
constexpr double kDivisors[] = {1, 1.25, 1.5, 2, 2.5, 3, 4, 5, 6, 8};

// Division by n as a multiply and shift: m = ceil(2^40 / n) gives floor(x / n) exactly for every
// x < 2^40 / n, which covers a box sum plus rounding (x < 256 n) for n up to 65536.
constexpr int kMagicShift = 40;
constexpr std::uint64_t kMaxMagicN = 65536;
constexpr std::size_t kMaxMagicTable = 4096;

std::uint64_t magicFor(std::uint64_t n) {
  return ((std::uint64_t(1) << kMagicShift) + n - 1) / n;
}

struct ScaleJob {
  const std::uint8_t* src;
  std::size_t stride;
  int sw, sh, W, H;
  const int* xs;
  const std::uint64_t* magic;
  Frame* dst;
  bool bgrx;  // the source is B, G, R, x: its first and third channels land swapped
};

// Output rows [b, e): each pixel is the rounded average of its box of source pixels.
template <typename Acc, bool kMagic>
void scaleRows(const ScaleJob& j, int b, int e) {
  for (int y = b; y < e; ++y) {
    const int r0 = int(std::int64_t(j.sh) * y / j.H);
    const int r1 = std::max(r0 + 1, int(std::int64_t(j.sh) * (y + 1) / j.H));
    const int rows = r1 - r0;
    const std::uint8_t* top = j.src + std::size_t(r0) * j.stride;
    std::uint8_t* out = j.dst->row(y);
    for (int x = 0; x < j.W; ++x) {
      const int c0 = j.xs[x];
      const int cols = std::max(1, j.xs[x + 1] - c0);
      Acc r = 0, g = 0, bl = 0;
      const std::uint8_t* p = top + std::size_t(c0) * 4;
      for (int yy = 0; yy < rows; ++yy, p += j.stride) {
        for (int k = 0; k < cols; ++k) {
          r += p[k * 4];
          g += p[k * 4 + 1];
          bl += p[k * 4 + 2];
        }
      }
      const Acc n = Acc(rows) * Acc(cols);
      const Acc half = n / 2;
      if (j.bgrx) std::swap(r, bl);
      if constexpr (kMagic) {
        const std::uint64_t m = j.magic[n];
        out[0] = std::uint8_t((std::uint64_t(r + half) * m) >> kMagicShift);
        out[1] = std::uint8_t((std::uint64_t(g + half) * m) >> kMagicShift);
        out[2] = std::uint8_t((std::uint64_t(bl + half) * m) >> kMagicShift);
      } else {
        out[0] = std::uint8_t((r + half) / n);
        out[1] = std::uint8_t((g + half) / n);
        out[2] = std::uint8_t((bl + half) / n);
      }
      out[3] = 255;
      out += 4;
    }
  }
}
constexpr std::uint64_t kTwoPassMaxN = 256;  // 256 × 255 fits a 16-bit sum

// Boxes of at most 256 pixels in two passes over chunks of output columns: first the box's
// source rows are added channel by channel into 16-bit sums (a plain vertical add that the
// compiler vectorises; each source byte is read once), then each output pixel adds its columns'
// sums, all four 16-bit lanes in one 64-bit add.
constexpr int kChunkPixels = 2048;  // source pixels per chunk: 16 KiB of sums on the stack

// The column after the last source column that box x reads. A box never reads fewer than one
// column, so when the frame is wider than the source a box of no width still reads the column at
// its border; that column must be summed too. Never past the source: xs[x] < sw for x < W.
inline int boxEnd(const ScaleJob& j, int x) {
  return std::max(j.xs[x + 1], j.xs[x] + 1);
}

// kCols > 0: every box is exactly kCols wide.
template <int kCols>
void scaleRowsTwoPass(const ScaleJob& j, int b, int e) {
  alignas(16) std::uint16_t acc[kChunkPixels * 4];
  for (int y = b; y < e; ++y) {
    const int r0 = int(std::int64_t(j.sh) * y / j.H);
    const int r1 = std::max(r0 + 1, int(std::int64_t(j.sh) * (y + 1) / j.H));
    const int rows = r1 - r0;
    std::uint8_t* out = j.dst->row(y);
    int x0 = 0;
    while (x0 < j.W) {
      // The widest run of whole boxes that fits the chunk (at least one box).
      const int c0 = j.xs[x0];
      int x1 = x0 + 1;
      while (x1 < j.W && boxEnd(j, x1) - c0 <= kChunkPixels) ++x1;
      const int n4 = (boxEnd(j, x1 - 1) - c0) * 4;
      const std::uint8_t* p = j.src + std::size_t(r0) * j.stride + std::size_t(c0) * 4;
      // Rows two or three at a time, so the sums are written fewer times.
      int yy = 0;
      if (rows >= 3) {
        const std::uint8_t* q = p + j.stride;
        const std::uint8_t* t = q + j.stride;
        for (int i = 0; i < n4; ++i) acc[i] = std::uint16_t(p[i] + q[i] + t[i]);
        yy = 3;
      } else if (rows == 2) {
        const std::uint8_t* q = p + j.stride;
        for (int i = 0; i < n4; ++i) acc[i] = std::uint16_t(p[i] + q[i]);
        yy = 2;
      } else {
        for (int i = 0; i < n4; ++i) acc[i] = p[i];
        yy = 1;
      }
      for (; yy + 1 < rows; yy += 2) {
        const std::uint8_t* q = p + std::size_t(yy) * j.stride;
        const std::uint8_t* t = q + j.stride;
        for (int i = 0; i < n4; ++i) acc[i] = std::uint16_t(acc[i] + q[i] + t[i]);
      }
      if (yy < rows) {
        const std::uint8_t* q = p + std::size_t(yy) * j.stride;
        for (int i = 0; i < n4; ++i) acc[i] = std::uint16_t(acc[i] + q[i]);
      }
      for (int x = x0; x < x1; ++x) {
        const int a = j.xs[x] - c0;
        const int cols = kCols > 0 ? kCols : std::max(1, j.xs[x + 1] - j.xs[x]);
        std::uint64_t sum = 0;
        for (int k = 0; k < cols; ++k) {
          std::uint64_t v;
          std::memcpy(&v, acc + (a + k) * 4, 8);
          sum += v;
        }
        const std::uint32_t n = std::uint32_t(rows) * std::uint32_t(cols);
        const std::uint32_t half = n / 2;
        const std::uint64_t m = j.magic[n];
        out[j.bgrx ? 2 : 0] =
            std::uint8_t((std::uint64_t((sum & 0xFFFFu) + half) * m) >> kMagicShift);
        out[1] = std::uint8_t((std::uint64_t(((sum >> 16) & 0xFFFFu) + half) * m) >> kMagicShift);
        out[j.bgrx ? 0 : 2] =
            std::uint8_t((std::uint64_t(((sum >> 32) & 0xFFFFu) + half) * m) >> kMagicShift);
        out[3] = 255;
        out += 4;
      }
      x0 = x1;
    }
  }
}
}  // namespace

void Frame::resize(int w, int h) {
  w = std::max(0, w);
  h = std::max(0, h);
  if (w == w_ && h == h_) return;
  w_ = w;
  h_ = h;
  pix_.resize(std::size_t(w) * std::size_t(h) * 4);
}

std::pair<int, int> frameSize(int areaW, int areaH, int viewW, int viewH) {
  if (areaW <= 0 || areaH <= 0) return {areaW, areaH};
  double div = 1;
  if (viewW >= 1 && viewH >= 1) {
    const double need = std::max(double(areaW) / viewW, double(areaH) / viewH);
    for (double d : kDivisors) {
      if (d <= need + 1e-9) div = d;
    }
  }
  return {std::max(1, int(std::lround(areaW / div))), std::max(1, int(std::lround(areaH / div)))};
}

RowWorkers::RowWorkers(int workers) {
  if (workers <= 0) {
    const unsigned hw = std::thread::hardware_concurrency();
    workers = std::clamp(int(hw == 0 ? 1 : hw), 1, kMaxWorkers);
  }
  pool_ = std::make_unique<base::WorkerPool>(workers - 1);
}

RowWorkers::~RowWorkers() = default;

int RowWorkers::size() const {
  return pool_->size();
}

void parallelRows(RowWorkers& workers, int n, base::FunctionRef<void(int, int)> work) {
  if (n <= 0) return;
  const int k = std::min(workers.size(), n);
  if (n < kParallelRows || k <= 1) {
    work(0, n);
    return;
  }
  auto band = [&](int i) {
    const int b = int(std::int64_t(n) * i / k);
    const int e = int(std::int64_t(n) * (i + 1) / k);
    if (e > b) work(b, e);
  };
  workers.pool_->run(k, band);
}

void copyRgba(std::uint8_t* dst, const platform::Image& src, int x, int y, int n) {
  if (src.bgrx) {
    codec::bgrxToRgbaRow(src.at(x, y), dst, std::size_t(n));
  } else {
    std::memcpy(dst, src.at(x, y), std::size_t(n) * 4);
  }
}

const Frame& copyFrame(Frame& dst, const platform::Image& src, RowWorkers& workers) {
  dst.resize(src.w, src.h);
  if (dst.width() == 0 || dst.height() == 0) return dst;
  parallelRows(workers, src.h, [&](int b, int e) {
    for (int y = b; y < e; ++y) copyRgba(dst.row(y), src, 0, y, src.w);
  });
  return dst;
}

const Frame& scaleFrame(Frame& dst, const platform::Image& src, int W, int H, RowWorkers& workers,
                        int rowBegin, int rowEnd) {
  if (src.w <= 0 || src.h <= 0 || (W >= src.w && H >= src.h)) return copyFrame(dst, src, workers);
  W = std::max(1, W);
  H = std::max(1, H);
  if (dst.width() != W || dst.height() != H) {
    rowBegin = 0;
    rowEnd = H;
  }
  rowBegin = std::clamp(rowBegin, 0, H);
  rowEnd = rowEnd < 0 ? H : std::clamp(rowEnd, rowBegin, H);
  dst.resize(W, H);
  const int sw = src.w;
  const int sh = src.h;

  auto& xs = dst.xs_;
  xs.resize(std::size_t(W) + 1);
  int maxCols = 1;
  for (int i = 0; i <= W; ++i) xs[i] = int(std::int64_t(sw) * i / W);
  for (int i = 0; i < W; ++i) maxCols = std::max(maxCols, xs[i + 1] - xs[i]);
  // The common width of every box, or 0 when they differ.
  int evenCols = xs[1] - xs[0];
  for (int i = 1; i < W && evenCols > 0; ++i)
    if (xs[i + 1] - xs[i] != evenCols) evenCols = 0;
  const int maxRows = std::max(1, (sh + H - 1) / H);
  const std::uint64_t maxN = std::uint64_t(maxCols) * std::uint64_t(maxRows);
  auto& magic = dst.magic_;
  const bool useMagic = maxN <= kMaxMagicN && maxN < kMaxMagicTable;
  if (useMagic && magic.size() != maxN + 1) {
    magic.resize(maxN + 1);
    magic[0] = 0;
    for (std::uint64_t n = 1; n <= maxN; ++n) magic[n] = magicFor(n);
  }
  ScaleJob job{src.pix.data(), src.stride(), sw, sh, W, H, xs.data(), magic.data(), &dst, src.bgrx};
  parallelRows(workers, rowEnd - rowBegin, [&](int b, int e) {
    b += rowBegin;
    e += rowBegin;
    if (maxN >= (std::uint64_t(1) << 24)) {
      scaleRows<std::uint64_t, false>(job, b, e);  // sums that could pass 32 bits
    } else if (useMagic && maxN <= kTwoPassMaxN && maxCols <= kChunkPixels / 2) {
      switch (evenCols) {
        case 2:
          scaleRowsTwoPass<2>(job, b, e);
          break;
        case 3:
          scaleRowsTwoPass<3>(job, b, e);
          break;
        case 4:
          scaleRowsTwoPass<4>(job, b, e);
          break;
        default:
          scaleRowsTwoPass<0>(job, b, e);
      }
    } else if (useMagic) {
      scaleRows<std::uint32_t, true>(job, b, e);
    } else {
      scaleRows<std::uint32_t, false>(job, b, e);
    }
  });
  return dst;
}

}  // namespace tolvo::stream
