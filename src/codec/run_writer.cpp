#include "codec/run_writer.h"

#include <spng.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace tolvo::codec {

// libspng takes allocation functions without a context pointer, so the writer that is encoding
// on this thread publishes its arena here for the duration of one PNG.
namespace {
thread_local PngArena* currentArena = nullptr;
}

// Working memory for one PNG at a time. libspng and its deflate state ask for about 300 KB in
// a handful of blocks per image; handing them out from one block kept across images saves the
// allocator round trips and the page faults of fresh mappings. Blocks that do not fit come
// from malloc, marked so that free() sends them back there.
class PngArena {
 public:
  static constexpr std::size_t kSize = 1 << 20;

  PngArena() : base_(static_cast<std::uint8_t*>(std::malloc(kSize))) {}
  ~PngArena() { std::free(base_); }
  PngArena(const PngArena&) = delete;
  PngArena& operator=(const PngArena&) = delete;

  void reset() { used_ = 0; }

  void* alloc(std::size_t n) {
    const std::size_t total = kHeader + ((n + 15) & ~std::size_t(15));
    std::uint8_t* block;
    if (base_ != nullptr && used_ + total <= kSize) {
      block = base_ + used_;
      used_ += total;
      header(block)->fromHeap = false;
    } else {
      block = static_cast<std::uint8_t*>(std::malloc(total));
      if (block == nullptr) return nullptr;
      header(block)->fromHeap = true;
    }
    header(block)->size = n;
    return block + kHeader;
  }

  void* realloc(void* p, std::size_t n) {
    if (p == nullptr) return alloc(n);
    const std::size_t old = header(blockOf(p))->size;
    if (n <= old) return p;
    void* q = alloc(n);
    if (q == nullptr) return nullptr;
    std::memcpy(q, p, old);
    free(p);
    return q;
  }

  void free(void* p) {
    if (p == nullptr) return;
    std::uint8_t* block = blockOf(p);
    if (header(block)->fromHeap) std::free(block);
    // Arena blocks are given back all at once by reset().
  }

 private:
  struct Header {
    std::size_t size;
    bool fromHeap;
  };
  static constexpr std::size_t kHeader = 16;
  static_assert(sizeof(Header) <= kHeader);

  static Header* header(std::uint8_t* block) { return reinterpret_cast<Header*>(block); }
  static std::uint8_t* blockOf(void* p) { return static_cast<std::uint8_t*>(p) - kHeader; }

  std::uint8_t* base_;
  std::size_t used_ = 0;
};

namespace {

void* arenaMalloc(std::size_t n) {
  return currentArena->alloc(n);
}
void* arenaRealloc(void* p, std::size_t n) {
  return currentArena->realloc(p, n);
}
void* arenaCalloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* p = currentArena->alloc(count * size);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}
void arenaFree(void* p) {
  currentArena->free(p);
}

struct Sink {
  std::uint8_t* out;
  std::size_t cap;
  std::size_t len = 0;
};

int writeToSink(spng_ctx*, void* user, void* data, std::size_t length) {
  auto* sink = static_cast<Sink*>(user);
  if (length > sink->cap - sink->len) return SPNG_IO_ERROR;
  std::memcpy(sink->out + sink->len, data, length);
  sink->len += length;
  return 0;
}

struct SpngCtx {
  spng_ctx* ctx;
  ~SpngCtx() { spng_ctx_free(ctx); }
};

base::Error spngError(int code) {
  return base::Error(std::string("no se pudo comprimir PNG: ") + spng_strerror(code));
}

// Packs one row of palette indexes at `Depth` bits each, leftmost pixel in the most significant
// bits, the last byte padded with zero bits.
template <int Depth>
void packRow(const std::uint8_t* src, int w, std::uint8_t* dst) {
  constexpr int kPerByte = 8 / Depth;
  int x = 0;
  for (; x + kPerByte <= w; x += kPerByte) {
    unsigned acc = 0;
    for (int i = 0; i < kPerByte; ++i) acc = acc << Depth | src[x + i];
    *dst++ = std::uint8_t(acc);
  }
  if (x < w) {
    unsigned acc = 0;
    int n = 0;
    for (; x < w; ++x, ++n) acc = acc << Depth | src[x];
    *dst = std::uint8_t(acc << (8 - n * Depth));
  }
}

std::size_t pngBound(int w, int h) {
  // Deflate falls back to stored blocks, so the stream is at most the raw rows plus block and
  // chunk overheads; signature, header, palette and end chunks fit in the constant.
  const std::size_t raw = std::size_t(h) * (1 + std::size_t(w) * 3);
  return raw + raw / 128 + 2048;
}

}  // namespace

RunWriter::RunWriter() : arena_(std::make_unique<PngArena>()) {}

RunWriter::~RunWriter() {
  if (tj_ != nullptr) tjDestroy(tj_);
}

void RunWriter::prepare(int maxW, int maxH) {
  const std::size_t pixels = std::size_t(maxW) * std::size_t(maxH);
  if (indexes_.size() < pixels) indexes_.resize(pixels);
  if (packed_.size() < pixels * 3) packed_.resize(pixels * 3);
}

std::size_t RunWriter::bound(int w, int h) {
  const std::size_t j = tjBufSize(w, h, TJSAMP_420);
  const std::size_t p = pngBound(w, h);
  return j > p ? j : p;
}

base::Result<std::size_t> RunWriter::jpeg(const ImageView& image, Rect rect, int quality,
                                          std::uint8_t* out, std::size_t cap) {
  if (tj_ == nullptr) {
    tj_ = tjInitCompress();
    if (tj_ == nullptr) {
      return base::fail(std::string("no se pudo preparar el compresor JPEG: ") +
                        tjGetErrorStr2(nullptr));
    }
  }
  if (cap < tjBufSize(rect.w, rect.h, TJSAMP_420)) {
    return base::fail("no se pudo comprimir JPEG: memoria de salida insuficiente");
  }
  unsigned char* dst = out;
  unsigned long size = 0;
  const std::uint8_t* src = image.row(rect.y) + std::size_t(rect.x) * 4;
  // TurboJPEG reads B G R x itself in its colour conversion, with the same arithmetic.
  const int format = image.bgrx ? TJPF_BGRX : TJPF_RGBX;
  if (tjCompress2(tj_, src, rect.w, int(image.rowBytes()), rect.h, format, &dst, &size,
                  TJSAMP_420, quality, TJFLAG_NOREALLOC) != 0) {
    return base::fail(std::string("no se pudo comprimir JPEG: ") + tjGetErrorStr2(tj_));
  }
  return std::size_t(size);
}

base::Result<std::size_t> RunWriter::png(const ImageView& image, Rect rect, std::uint8_t* out,
                                         std::size_t cap) {
  const std::size_t pixels = std::size_t(rect.w) * std::size_t(rect.h);
  if (image.bgrx) {
    // Palettes and rows are built from R G B bytes: few-colour rectangles are small, so
    // converting just this one costs little.
    if (rgba_.size() < pixels * 4) rgba_.resize(pixels * 4);
    for (int y = 0; y < rect.h; ++y) {
      bgrxToRgbaRow(image.row(rect.y + y) + std::size_t(rect.x) * 4,
                    rgba_.data() + std::size_t(y) * rect.w * 4, std::size_t(rect.w));
    }
    return png(ImageView{rgba_.data(), rect.w, rect.h, 0}, Rect{0, 0, rect.w, rect.h}, out, cap);
  }
  if (indexes_.size() < pixels) indexes_.resize(pixels);

  // Give every pixel its palette index; past 256 colours the rectangle goes out as RGB.
  palette_.clear();
  bool indexed = true;
  std::uint8_t* idx = indexes_.data();
  for (int y = 0; y < rect.h && indexed; ++y) {
    const std::uint8_t* px = image.row(rect.y + y) + std::size_t(rect.x) * 4;
    std::uint32_t last = 0xFFFFFFFFu;
    std::uint8_t lastIndex = 0;
    for (int x = 0; x < rect.w; ++x, px += 4) {
      std::uint32_t rgb = rgbOf(px);
      if (rgb != last) {
        int i = palette_.find(rgb);
        if (i < 0) {
          if (palette_.size() == 256) {
            indexed = false;
            break;
          }
          i = palette_.size();
          palette_.insert(rgb);
        }
        last = rgb;
        lastIndex = std::uint8_t(i);
      }
      *idx++ = lastIndex;
    }
  }

  spng_ihdr ihdr{};
  ihdr.width = std::uint32_t(rect.w);
  ihdr.height = std::uint32_t(rect.h);
  std::size_t rowBytes;
  const std::uint8_t* data = packed_.data();
  if (indexed) {
    const int n = palette_.size();
    const int depth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
    ihdr.bit_depth = std::uint8_t(depth);
    ihdr.color_type = SPNG_COLOR_TYPE_INDEXED;
    rowBytes = (std::size_t(rect.w) * depth + 7) / 8;
    if (packed_.size() < rowBytes * rect.h) packed_.resize(rowBytes * rect.h);
    // At 8 bits the index rows already are the PNG's rows.
    if (depth == 8) data = indexes_.data();
    for (int y = 0; y < rect.h && depth < 8; ++y) {
      const std::uint8_t* src = indexes_.data() + std::size_t(y) * rect.w;
      std::uint8_t* dst = packed_.data() + std::size_t(y) * rowBytes;
      switch (depth) {
        case 1:
          packRow<1>(src, rect.w, dst);
          break;
        case 2:
          packRow<2>(src, rect.w, dst);
          break;
        default:
          packRow<4>(src, rect.w, dst);
      }
    }
  } else {
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    rowBytes = std::size_t(rect.w) * 3;
    if (packed_.size() < rowBytes * rect.h) packed_.resize(rowBytes * rect.h);
    for (int y = 0; y < rect.h; ++y) {
      const std::uint8_t* px = image.row(rect.y + y) + std::size_t(rect.x) * 4;
      std::uint8_t* dst = packed_.data() + std::size_t(y) * rowBytes;
      for (int x = 0; x < rect.w; ++x, px += 4, dst += 3) {
        dst[0] = px[0];
        dst[1] = px[1];
        dst[2] = px[2];
      }
    }
  }

  if (cap < pngBound(rect.w, rect.h)) {
    return base::fail("no se pudo comprimir PNG: memoria de salida insuficiente");
  }
  arena_->reset();
  currentArena = arena_.get();
  spng_alloc alloc{arenaMalloc, arenaRealloc, arenaCalloc, arenaFree};
  Sink sink{out, cap};
  int rc;
  {
    SpngCtx c{spng_ctx_new2(&alloc, SPNG_CTX_ENCODER)};
    if (c.ctx == nullptr) {
      currentArena = nullptr;
      return base::fail("no se pudo preparar el compresor PNG");
    }
    rc = spng_set_png_stream(c.ctx, writeToSink, &sink);
    if (rc == 0) rc = spng_set_ihdr(c.ctx, &ihdr);
    if (rc == 0 && indexed) {
      spng_plte plte{};
      plte.n_entries = std::uint32_t(palette_.size());
      for (int i = 0; i < palette_.size(); ++i) {
        const std::uint32_t rgb = palette_.colors()[i];
        plte.entries[i].red = std::uint8_t(rgb);
        plte.entries[i].green = std::uint8_t(rgb >> 8);
        plte.entries[i].blue = std::uint8_t(rgb >> 16);
      }
      rc = spng_set_plte(c.ctx, &plte);
    }
    if (rc == 0) rc = spng_set_option(c.ctx, SPNG_IMG_COMPRESSION_LEVEL, 1);
    if (rc == 0) rc = spng_set_option(c.ctx, SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING);
    if (rc == 0) {
      rc = spng_encode_image(c.ctx, data, rowBytes * rect.h, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    }
  }
  currentArena = nullptr;
  arena_->reset();
  if (rc != 0) return base::fail(spngError(rc));
  return sink.len;
}

}  // namespace tolvo::codec
