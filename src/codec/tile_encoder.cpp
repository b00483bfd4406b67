#include "codec/tile_encoder.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <thread>

#include "codec/deflate_runs.h"
#include "codec/run_cache.h"
#include "codec/run_writer.h"
#include "codec/scroll_detect.h"
#include "base/worker_pool.h"

namespace tolvo::codec {

namespace {

void put16(std::uint8_t* p, unsigned v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}

void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

base::Status checkImage(const ImageView& image) {
  if (image.width < 0 || image.height < 0 || image.width > 0xFFFF || image.height > 0xFFFF) {
    return base::fail("imagen de pantalla no válida: tamaño fuera de rango");
  }
  if (image.width > 0 && image.height > 0) {
    if (image.pixels == nullptr) return base::fail("imagen de pantalla no válida: sin píxeles");
    if (image.rowBytes() < std::ptrdiff_t(image.width) * 4) {
      return base::fail("imagen de pantalla no válida: filas más cortas que la anchura");
    }
  }
  return base::ok();
}

// Copies one row of a run into prev. prev is read again only by the next frame's change test,
// so on x86 the copy bypasses the cache instead of pushing the encoder's working set out of it.
void copyRow(std::uint8_t* d, const std::uint8_t* s, std::size_t n) {
#if defined(__SSE2__)
  std::size_t i = 0;
  while (i < n && (reinterpret_cast<std::uintptr_t>(d + i) & 15) != 0) {
    d[i] = s[i];
    ++i;
  }
  for (; i + 64 <= n; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 32));
    const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 48), e);
  }
  std::memcpy(d + i, s + i, n - i);
#else
  std::memcpy(d, s, n);
#endif
}

// The same for `pixels` B G R x pixels, converted on the way: the conversion the capture left
// out costs nothing beyond the copy.
void copyRowFromBgrx(std::uint8_t* d, const std::uint8_t* s, std::size_t pixels) {
#if defined(__SSE2__)
  std::size_t i = 0;
  for (; i < pixels && (reinterpret_cast<std::uintptr_t>(d + i * 4) & 15) != 0; ++i) {
    bgrxToRgbaRow(s + i * 4, d + i * 4, 1);
  }
  const __m128i low = _mm_set1_epi32(0xFF);
  const __m128i green = _mm_set1_epi32(0xFF00);
  const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
  for (; i + 4 <= pixels; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i * 4));
    const __m128i r = _mm_and_si128(_mm_srli_epi32(v, 16), low);
    const __m128i b = _mm_slli_epi32(_mm_and_si128(v, low), 16);
    const __m128i out =
        _mm_or_si128(_mm_or_si128(r, b), _mm_or_si128(_mm_and_si128(v, green), alpha));
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i * 4), out);
  }
  bgrxToRgbaRow(s + i * 4, d + i * 4, pixels - i);
#else
  bgrxToRgbaRow(s, d, pixels);
#endif
}

// Makes the streaming stores of copyRow visible before another thread reads prev.
void finishRows() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

int clampQuality(int q) {
  return std::clamp(q, 1, 100);
}

}  // namespace

Encoder::Encoder() = default;

Encoder::Encoder(int tile, int quality, int pngColors, int workers)
    : Tile(tile), Quality(quality), PNGColors(pngColors), Workers(workers) {}

Encoder::~Encoder() = default;

int Encoder::workerCount() const {
  if (Workers > 0) return Workers;
  const int n = int(std::thread::hardware_concurrency());
  return std::clamp(n, 1, 8);
}

void Encoder::ensureWorkers() {
  const int n = workerCount();
  if (!pool_ || pool_->size() != n) {
    pool_.reset();
    pool_ = std::make_unique<base::WorkerPool>(n - 1);
  }
  while (int(writers_.size()) < n) writers_.push_back(std::make_unique<RunWriter>());
  const int setLimit = int(std::min<long long>(std::max(PNGColors, 0), 1LL * Tile * Tile)) + 1;
  if (int(colorSets_.size()) < n || colorSetTile_ != Tile || colorSetLimit_ != setLimit) {
    colorSets_.clear();
    for (int i = 0; i < n; ++i) colorSets_.emplace_back(setLimit);
    colorSetTile_ = Tile;
    colorSetLimit_ = setLimit;
  }
  // Conversion buffers for the largest run of this geometry.
  const int maxW = std::min(kMaxRunTiles * Tile, w_);
  const int maxH = std::min(Tile, h_);
  for (auto& w : writers_) w->prepare(maxW, maxH);
}

void Encoder::layout(int cols, int rows) {
  layoutTile_ = Tile;
  cols_ = cols;
  rows_ = rows;
  const std::size_t tiles = std::size_t(cols) * rows;
  lowQ_.assign(tiles, 0);
  kinds_.assign(tiles, 0);
  rowChanged_.assign(rows, 0);
  hintRows_.clear();
  hintRows_.reserve(rows);
  hintTiles_.assign(std::size_t(cols) * std::size_t(rows), 0);
  runs_.clear();
  runs_.reserve(tiles);
  done_ = std::make_unique<std::atomic<std::uint8_t>[]>(tiles);
  lengths_.assign(tiles, 0);
  errors_.clear();
  errors_.resize(tiles);
  // A run's slot holds the worst case of its encoding; runs never need more than their tiles
  // would as single runs, so this reserve covers every frame of this geometry.
  std::size_t cap = 0;
  for (int r = 0; r < rows; ++r) {
    const int th = std::min(Tile, h_ - r * Tile);
    for (int c = 0; c < cols; ++c) {
      const int tw = std::min(Tile, w_ - c * Tile);
      cap += kRunHeader + RunWriter::bound(tw, th);
    }
  }
  out_ = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
  outCap_ = cap;
  prev_ = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t(w_) * h_ * 4);
  havePrev_ = false;
}

void Encoder::classifyRow(const ImageView& image, bool full, int row, int worker,
                          const std::uint8_t* only) {
  const int y = row * Tile;
  const int th = std::min(Tile, h_ - y);
  std::span<std::uint8_t> kinds(kinds_.data() + std::size_t(row) * cols_, cols_);
  bool any;
  if (full) {
    std::fill(kinds.begin(), kinds.end(), std::uint8_t(1));
    any = cols_ > 0;
  } else {
    any = markChangedTiles(image, prev_.get(), y, th, Tile, kinds, only);
  }
  if (any) {
    ColorSet& set = colorSets_[worker];
    for (int c = 0; c < cols_; ++c) {
      if (!kinds[c]) continue;
      const Rect tile{c * Tile, y, std::min(Tile, w_ - c * Tile), th};
      kinds[c] = fewColors(image, tile, PNGColors, set) ? 1 : 2;
    }
  }
  rowChanged_[row] = any;
}

void Encoder::buildRuns(int q, int fullQuality) {
  runs_.clear();
  std::size_t offset = 0;
  for (int r = 0; r < rows_; ++r) {
    const int y = r * Tile;
    const int th = std::min(Tile, h_ - y);
    int c = 0;
    while (c < cols_) {
      const std::size_t first = std::size_t(r) * cols_ + c;
      const std::uint8_t kind = kinds_[first];
      if (kind == 0) {
        ++c;
        continue;
      }
      // Deflated runs carry no picture header of their own, so nothing is gained by cutting them.
      const bool deflated = Deflate && kind == 1;
      int n = 1;
      while (c + n < cols_ && (deflated || n < kMaxRunTiles) && kinds_[first + n] == kind) ++n;
      const int x = c * Tile;
      const int rw = std::min(n * Tile, w_ - x);
      const std::size_t cap = deflated ? 0 : kRunHeader + RunWriter::bound(rw, th);
      runs_.push_back(Run{Rect{x, y, rw, th}, kind, int(first), n, offset, cap});
      offset += cap;
      const std::uint8_t low = kind == 2 && q < fullQuality;
      std::fill_n(lowQ_.begin() + first, n, low);
      c += n;
    }
  }
  if (offset > outCap_) {
    // Not reached with the reserve made in layout(); kept so that a wrong estimate costs an
    // allocation rather than memory safety.
    out_ = std::make_unique_for_overwrite<std::uint8_t[]>(offset);
    outCap_ = offset;
  }
}

// The smallest rectangle of `r` where `image` differs from `prev` (packed, stride w × 4); `r`
// itself when nothing does.
Rect changedBox(const ImageView& image, const std::uint8_t* prev, int w, Rect r) {
  const std::size_t stride = std::size_t(w) * 4;
  int y0 = -1, y1 = -1, x0 = r.x + r.w, x1 = r.x;
  for (int y = r.y; y < r.y + r.h; ++y) {
    const std::uint8_t* a = image.row(y) + std::size_t(r.x) * 4;
    const std::uint8_t* b = prev + std::size_t(y) * stride + std::size_t(r.x) * 4;
    if (samePixels(image, a, b, std::size_t(r.w) * 4)) continue;
    if (y0 < 0) y0 = y;
    y1 = y;
    int l = 0;
    while (samePixels(image, a + l * 4, b + l * 4, 4)) ++l;
    int e = r.w - 1;
    while (samePixels(image, a + e * 4, b + e * 4, 4)) --e;
    x0 = std::min(x0, r.x + l);
    x1 = std::max(x1, r.x + e + 1);
  }
  if (y0 < 0) return r;
  return Rect{x0, y0, x1 - x0, y1 - y0 + 1};
}

void Encoder::finishRun(int index, int worker) {
  done_[index].store(1, std::memory_order_release);
  if (worker != 0) {
    { std::lock_guard lock(doneMu_); }
    doneCv_.notify_one();
  }
}

void Encoder::encodeRun(const ImageView& image, int q, bool copyToPrev, int index, int worker) {
  const Run& run = runs_[index];
  if (Deflate && run.kind == 1) {
    boxes_[index] = trim_ ? changedBox(image, prev_.get(), w_, run.rect) : run.rect;
  }
  if (copyToPrev) {
    // Tiles outside runs are unchanged, so copying the runs brings prev up to this image;
    // should the frame fail, prev is dropped as a whole anyway. Copying first leaves the
    // run's pixels in cache for the encoder.
    const std::size_t stride = std::size_t(w_) * 4;
    for (int y = run.rect.y; y < run.rect.y + run.rect.h; ++y) {
      std::uint8_t* to = prev_.get() + y * stride + std::size_t(run.rect.x) * 4;
      const std::uint8_t* from = image.row(y) + std::size_t(run.rect.x) * 4;
      if (image.bgrx) {
        copyRowFromBgrx(to, from, std::size_t(run.rect.w));
      } else {
        copyRow(to, from, std::size_t(run.rect.w) * 4);
      }
    }
    finishRows();
  }
  if (Deflate && run.kind == 1) {
    // Deflated afterwards, in order, on the caller's thread.
    lengths_[index] = 0;
    finishRun(index, worker);
    return;
  }
  std::uint8_t* slot = out_.get() + run.offset;
  RunCache::Claim claim;
  if (Shared && frame_ != 0) {
    const RunCache::Key key{frame_, run.rect, run.kind, run.kind == 2 ? q : 0};
    if (auto kept = Shared->take(key, claim); kept && kept->size() <= run.cap) {
      std::memcpy(slot, kept->data(), kept->size());
      lengths_[index] = kept->size();
      finishRun(index, worker);
      return;
    }
  }
  RunWriter& writer = *writers_[worker];
  auto written = run.kind == 2
                     ? writer.jpeg(image, run.rect, q, slot + kRunHeader, run.cap - kRunHeader)
                     : writer.png(image, run.rect, slot + kRunHeader, run.cap - kRunHeader);
  if (!written) {
    errors_[index] = std::move(written.error());
    abort_.store(true, std::memory_order_relaxed);
  } else {
    slot[0] = run.kind == 2 ? kMsgJpegRun : kMsgPngRun;
    put16(slot + 1, unsigned(run.rect.x));
    put16(slot + 3, unsigned(run.rect.y));
    put16(slot + 5, unsigned(run.rect.w));
    put16(slot + 7, unsigned(run.rect.h));
    lengths_[index] = kRunHeader + *written;
    if (claim) Shared->publish(claim, {slot, lengths_[index]});
  }
  finishRun(index, worker);
}

void Encoder::encodeAndEmit(const ImageView& image, int q, bool copyToPrev, Emit emit,
                            EncodeResult& result) {
  const int n = int(runs_.size());
  for (int i = 0; i < n; ++i) {
    done_[i].store(0, std::memory_order_relaxed);
    errors_[i].reset();
  }
  nextClaim_.store(0, std::memory_order_relaxed);
  abort_.store(false, std::memory_order_relaxed);
  std::optional<base::Error> emitError;

  auto body = [&](int worker) {
    if (worker != 0) {
      while (!abort_.load(std::memory_order_relaxed)) {
        const int i = nextClaim_.fetch_add(1, std::memory_order_relaxed);
        if (i >= n) break;
        encodeRun(image, q, copyToPrev, i, worker);
      }
      return;
    }
    // The caller emits strictly in run order and encodes whatever is left meanwhile.
    int next = 0;
    while (next < n) {
      if (done_[next].load(std::memory_order_acquire)) {
        if (errors_[next] || emitError) break;
        if (lengths_[next] == 0) {  // a deflated run: goes out after the others
          ++next;
          continue;
        }
        const std::span<const std::uint8_t> msg(out_.get() + runs_[next].offset, lengths_[next]);
        if (auto st = emit(msg); !st) {
          emitError = std::move(st.error());
          abort_.store(true, std::memory_order_relaxed);
          break;
        }
        result.runs += 1;
        result.tiles += runs_[next].tiles;
        result.bytes += std::int64_t(msg.size());
        ++next;
        continue;
      }
      if (abort_.load(std::memory_order_relaxed)) break;
      if (const int i = nextClaim_.fetch_add(1, std::memory_order_relaxed); i < n) {
        encodeRun(image, q, copyToPrev, i, 0);
        continue;
      }
      std::unique_lock lock(doneMu_);
      doneCv_.wait(lock, [&] {
        return done_[next].load(std::memory_order_acquire) ||
               abort_.load(std::memory_order_relaxed);
      });
    }
  };
  pool_->run(std::min(n, pool_->size()), body);

  if (emitError) {
    result.status = base::fail(std::move(*emitError));
    return;
  }
  for (int i = 0; i < n; ++i) {
    if (errors_[i]) {
      result.status = base::fail(std::move(*errors_[i]));
      return;
    }
  }
}

void Encoder::emitDeflated(const ImageView& image, Emit emit, EncodeResult& result) {
  auto send = [&]() -> base::Status {
    if (auto st = deflate_->finish(deflateMsg_); !st) return st;
    if (deflateMsg_.empty()) return base::ok();
    if (auto st = emit(deflateMsg_); !st) return st;
    result.runs += 1;
    result.bytes += std::int64_t(deflateMsg_.size());
    return base::ok();
  };
  std::size_t pixels = 0;
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    if (runs_[i].kind == 1) pixels += std::size_t(boxes_[i].w) * std::size_t(boxes_[i].h);
  }
  deflate_->expect(pixels);
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    const Run& run = runs_[i];
    if (run.kind != 1) continue;
    if (auto st = deflate_->add(image, boxes_[i]); !st) {
      result.status = std::move(st);
      return;
    }
    result.tiles += run.tiles;
    if (deflate_->full()) {
      if (auto st = send(); !st) {
        result.status = std::move(st);
        return;
      }
    }
  }
  if (auto st = send(); !st) result.status = std::move(st);
}

base::Status Encoder::sendCopy(int x, int y, int w, int h, int dx, int dy, Emit emit,
                               EncodeResult& result) {
  std::uint8_t msg[kCopySize] = {kMsgCopy};
  put16(msg + 1, unsigned(x + dx));
  put16(msg + 3, unsigned(y + dy));
  put16(msg + 5, unsigned(w));
  put16(msg + 7, unsigned(h));
  put16(msg + 9, unsigned(x));
  put16(msg + 11, unsigned(y));
  if (auto st = emit(msg); !st) return st;
  result.runs += 1;
  result.bytes += std::int64_t(sizeof msg);
  landed_.push_back(Rect{x, y, w, h});
  const std::size_t stride = std::size_t(w_) * 4;
  auto at = [&](int px, int py) {
    return prev_.get() + std::size_t(py) * stride + std::size_t(px) * 4;
  };
  const std::size_t bytes = std::size_t(w) * 4;
  if (dy >= 0) {
    for (int r = y; r < y + h; ++r) std::memmove(at(x, r), at(x + dx, r + dy), bytes);
  } else {
    for (int r = y + h - 1; r >= y; --r) std::memmove(at(x, r), at(x + dx, r + dy), bytes);
  }
  // Tiles that came from reduced ones may be reduced too: they are refined later.
  const int sc0 = (x + dx) / Tile, sc1 = (x + dx + w - 1) / Tile;
  const int sr0 = (y + dy) / Tile, sr1 = (y + dy + h - 1) / Tile;
  bool low = false;
  for (int r = sr0; r <= sr1 && !low; ++r)
    for (int c = sc0; c <= sc1 && !low; ++c) low = lowQ_[std::size_t(r) * cols_ + c] != 0;
  if (low) {
    for (int r = y / Tile; r <= (y + h - 1) / Tile; ++r)
      for (int c = x / Tile; c <= (x + w - 1) / Tile; ++c) lowQ_[std::size_t(r) * cols_ + c] = 1;
  }
  return base::ok();
}

// The hashes depend only on the picture: however an encoder got them (whole, or from its last
// picture's and the hints), they are the same, so viewers of one picture share them.
bool Encoder::sharedHashes(std::uint8_t kind, RowHashes& out, RunCache::Claim& claim) {
  if (Shared == nullptr || frame_ == 0) return false;
  const RunCache::Key key{frame_, Rect{0, 0, w_, h_}, kind, Tile};
  const auto kept = Shared->take(key, claim);
  if (!kept) return false;
  // Their shape follows from the picture's: rows of bands across, or columns of bands down.
  const bool rows = kind == kRowHashes;
  const int bands = ((rows ? w_ : h_) + Tile - 1) / Tile;
  const int lines = rows ? h_ : w_;
  const std::size_t n = std::size_t(bands) * std::size_t(lines);
  if (kept->size() != n * sizeof(std::uint64_t)) return false;
  out.bands = bands;
  out.rows = lines;
  out.h.resize(n);
  std::memcpy(out.h.data(), kept->data(), kept->size());
  return true;
}

void Encoder::publishHashes(RunCache::Claim& claim, const RowHashes& hashes) {
  if (!claim) return;
  Shared->publish(claim, {reinterpret_cast<const std::uint8_t*>(hashes.h.data()),
                          hashes.h.size() * sizeof(std::uint64_t)});
}

bool Encoder::moveRows(const ImageView& image, Emit emit, EncodeResult& result) {
  const auto moves = findRowMoves(rowHash_, prevRowHash_, kMaxMoveRows, kMinMoveRows, lastShift_);
  const std::size_t stride = std::size_t(w_) * 4;
  bool any = false;
  // The moves share no band, so each reads only what no other one writes.
  for (const RowMove& m : moves) {
    const int x = m.band * Tile;
    const int w = std::min(m.bands * Tile, w_ - x);
    const std::size_t bytes = std::size_t(w) * 4;
    // Hashes only point the way: the pixels must be the same.
    bool same = true;
    for (int y = m.y; y < m.y + m.h && same; ++y) {
      same = samePixels(image, image.row(y) + std::size_t(x) * 4,
                        prev_.get() + std::size_t(y + m.dy) * stride + std::size_t(x) * 4, bytes);
    }
    if (!same) continue;
    if (auto st = sendCopy(x, m.y, w, m.h, 0, m.dy, emit, result); !st) {
      result.status = std::move(st);
      return any;
    }
    any = true;
    lastShift_ = m.dy;
  }
  return any;
}

bool Encoder::moveColumns(const ImageView& image, Emit emit, EncodeResult& result) {
  const auto moves =
      findRowMoves(colHash_, prevColHash_, kMaxMoveRows, kMinMoveRows, lastColShift_);
  const std::size_t stride = std::size_t(w_) * 4;
  bool any = false;
  for (const RowMove& m : moves) {
    // Here a move's rows are columns and its bands are bands of rows.
    const int y = m.band * Tile;
    const int h = std::min(m.bands * Tile, h_ - y);
    const int x = m.y, w = m.h, dx = m.dy;
    bool same = true;
    for (int r = y; r < y + h && same; ++r) {
      same = samePixels(image, image.row(r) + std::size_t(x) * 4,
                        prev_.get() + std::size_t(r) * stride + std::size_t(x + dx) * 4,
                        std::size_t(w) * 4);
    }
    if (!same) continue;
    if (auto st = sendCopy(x, y, w, h, dx, 0, emit, result); !st) {
      result.status = std::move(st);
      return any;
    }
    any = true;
    lastColShift_ = dx;
  }
  return any;
}

bool Encoder::HasReducedTiles() const {
  return havePrev_ && std::any_of(lowQ_.begin(), lowQ_.end(), [](std::uint8_t v) { return v; });
}

EncodeResult Encoder::EncodeWith(const ImageView& image, bool full, int quality, bool refine,
                                 Emit emit, std::optional<std::span<const Rect>> changed,
                                 std::uint64_t frame) {
  EncodeResult result;
  frame_ = frame;
  if (auto st = checkImage(image); !st) {
    havePrev_ = false;
    result.status = std::move(st);
    return result;
  }
  if (Tile < 1 || Tile > 0xFFFF) {
    result.status = base::fail("tamaño de tesela no válido");
    return result;
  }
  const int cols = (image.width + Tile - 1) / Tile;
  const int rows = (image.height + Tile - 1) / Tile;

  if (image.width != w_ || image.height != h_) {
    w_ = image.width;
    h_ = image.height;
    layout(cols, rows);
    sizePending_ = true;
  } else if (Tile != layoutTile_) {
    layout(cols, rows);
  }
  if (!havePrev_) full = true;
  if (sizePending_) {
    // Until the receiver has the size it cannot place any tile, so a failed Size message is
    // sent again by the next call.
    std::uint8_t msg[5] = {kMsgSize};
    put16(msg + 1, unsigned(w_));
    put16(msg + 3, unsigned(h_));
    if (auto st = emit(msg); !st) {
      result.status = std::move(st);
      return result;
    }
    sizePending_ = false;
    result.bytes += sizeof msg;
    // The receiver starts its inflater afresh at a Size message.
    if (deflate_) deflate_->reset();
  }
  if (Deflate && !deflate_) deflate_ = std::make_unique<DeflateRuns>();

  // Photos do not scroll: while the screen shows them the search is not worth its time.
  const bool lookForMoves = Copy && !photoLike_;
  landed_.clear();
  if (lookForMoves) {
    const bool hintedHashes = changed && !full && prevRowHashValid_;
    RunCache::Claim rowClaim;
    if (sharedHashes(kRowHashes, rowHash_, rowClaim)) {
      // Another viewer of this picture hashed it already.
    } else if (hintedHashes) {
      // Segments the hints leave out are as they were.
      rowHash_ = prevRowHash_;
      for (const Rect& c : *changed) {
        rowHashes(image, Tile, c.y, c.y + c.h, c.x, c.x + c.w, rowHash_);
      }
    } else {
      rowHashes(image, Tile, rowHash_);
    }
    publishHashes(rowClaim, rowHash_);
    const bool moved = !full && prevRowHashValid_ && moveRows(image, emit, result);
    // Across only when much changed and nothing moved up or down: a typed letter or a scroll
    // does not pay for the column hashes.
    colHashed_ = false;
    if (result.status && !moved && !full && prevRowHashValid_ &&
        changedSegments(rowHash_, prevRowHash_) >= kBusySegments) {
      RunCache::Claim colClaim;
      if (sharedHashes(kColumnHashes, colHash_, colClaim)) {
        // As above.
      } else if (hintedHashes && prevColHashValid_) {
        colHash_ = prevColHash_;
        for (const Rect& c : *changed)
          columnHashes(image, Tile, c.y, c.y + c.h, c.x, c.x + c.w, colHash_);
      } else {
        columnHashes(image, Tile, colHash_);
      }
      publishHashes(colClaim, colHash_);
      colHashed_ = true;
      if (prevColHashValid_) moveColumns(image, emit, result);
    }
    // A Copy lands only where its pixels were checked to be this image's, so prev still
    // differs from the image only where the hints say, and not where it landed.
    if (!result.status) {
      havePrev_ = false;
      prevRowHashValid_ = false;
      prevColHashValid_ = false;
      return result;
    }
  }

  const int fullQuality = clampQuality(Quality);
  int q = quality <= 0 || quality > fullQuality ? fullQuality : clampQuality(quality);

  ensureWorkers();
  // The tiles to compare: those the hints touch (all without hints), less those that a Copy
  // filled whole, which were checked pixel for pixel when it was found.
  const bool hinted = changed.has_value() && !full;
  const bool masked = hinted || (!full && !landed_.empty());
  int maskedTiles = 0;
  if (masked) {
    std::fill(rowChanged_.begin(), rowChanged_.end(), std::uint8_t(0));
    std::fill(kinds_.begin(), kinds_.end(), std::uint8_t(0));
    std::fill(hintTiles_.begin(), hintTiles_.end(), std::uint8_t(hinted ? 0 : 1));
    for (const Rect& c : hinted ? *changed : std::span<const Rect>()) {
      const int y0 = std::max(c.y, 0), y1 = std::min(c.y + c.h, h_);
      const int x0 = std::max(c.x, 0), x1 = std::min(c.x + c.w, w_);
      if (y1 <= y0 || x1 <= x0) continue;
      for (int r = y0 / Tile; r <= (y1 - 1) / Tile; ++r) {
        std::uint8_t* tiles = hintTiles_.data() + std::size_t(r) * cols_;
        for (int t = x0 / Tile; t <= (x1 - 1) / Tile; ++t) tiles[t] = 1;
      }
    }
    for (const Rect& l : landed_) {
      // Tiles wholly inside: a tile at the right or bottom edge may be narrower.
      const int c0 = (l.x + Tile - 1) / Tile, r0 = (l.y + Tile - 1) / Tile;
      const int c1 = l.x + l.w >= w_ ? cols_ : (l.x + l.w) / Tile;
      const int r1 = l.y + l.h >= h_ ? rows_ : (l.y + l.h) / Tile;
      for (int r = r0; r < r1; ++r) {
        for (int c = c0; c < c1; ++c) hintTiles_[std::size_t(r) * cols_ + c] = 0;
      }
    }
    hintRows_.clear();
    for (int r = 0; r < rows_; ++r) {
      const std::uint8_t* tiles = hintTiles_.data() + std::size_t(r) * cols_;
      const int n = int(std::count(tiles, tiles + cols_, std::uint8_t(1)));
      if (n > 0) hintRows_.push_back(r);
      maskedTiles += n;
    }
  }
  const int toClassify = masked ? int(hintRows_.size()) : rows_;
  auto rowAt = [&](int i) { return masked ? hintRows_[i] : i; };
  std::atomic<int> nextRow{0};
  auto classify = [&](int worker) {
    for (int i; (i = nextRow.fetch_add(1, std::memory_order_relaxed)) < toClassify;) {
      const int row = rowAt(i);
      const std::uint8_t* only = nullptr;
      if (masked) {
        only = hintTiles_.data() + std::size_t(row) * cols_;
        // A whole row goes quicker pixel row by pixel row.
        if (std::all_of(only, only + cols_, [](std::uint8_t t) { return t != 0; })) only = nullptr;
      }
      classifyRow(image, full, row, worker, only);
    }
  };
  // A few tiles (a typed character, a moving pointer) are cheaper than waking the pool.
  if (masked ? maskedTiles <= 2 * cols_ : toClassify <= 2) {
    classify(0);
  } else {
    // While the screen is busy, an encoding phase with several runs usually follows this one.
    pool_->run(std::min(toClassify, pool_->size()), classify, full || lastRuns_ > 1);
  }
  const bool anyChanged =
      std::any_of(rowChanged_.begin(), rowChanged_.end(), [](std::uint8_t c) { return c; });

  if (!anyChanged && refine) {
    for (std::size_t i = 0; i < kinds_.size(); ++i) kinds_[i] = lowQ_[i] ? 2 : 0;
    q = fullQuality;
    result.refined = true;
  }

  buildRuns(q, fullQuality);
  lastRuns_ = int(runs_.size());
  trim_ = !full;
  if (Deflate) boxes_.resize(runs_.size());
  if (!runs_.empty()) encodeAndEmit(image, q, !result.refined, emit, result);
  if (result.status && Deflate && !runs_.empty()) emitDeflated(image, emit, result);
  if (!result.status) {
    havePrev_ = false;
    prevRowHashValid_ = false;
    prevColHashValid_ = false;
    // A deflate stream cut short cannot go on: both ends start again from a Size message.
    if (deflate_) {
      deflate_->reset();
      sizePending_ = true;
    }
    return result;
  }
  havePrev_ = true;
  if (lookForMoves) {
    std::swap(prevRowHash_, rowHash_);
    prevRowHashValid_ = true;
    if (colHashed_) std::swap(prevColHash_, colHash_);
    prevColHashValid_ = colHashed_;
  } else {
    prevRowHashValid_ = false;
    prevColHashValid_ = false;
  }
  if (Copy && !result.refined && !runs_.empty()) {
    int photo = 0, all = 0;
    for (const Run& run : runs_) {
      all += run.tiles;
      if (run.kind == 2) photo += run.tiles;
    }
    photoLike_ = photo * 2 > all;
  }
  if (result.runs > 0) {
    ++seq_;
    std::uint8_t msg[5] = {kMsgFrameEnd};
    put32(msg + 1, seq_);
    if (auto st = emit(msg); !st) {
      havePrev_ = false;
      result.status = std::move(st);
      return result;
    }
    result.bytes += sizeof msg;
  }
  return result;
}

}  // namespace tolvo::codec
