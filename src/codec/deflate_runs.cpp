#include "codec/deflate_runs.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace tolvo::codec {

namespace {
constexpr int kMaxColours = 255;
constexpr std::size_t kTable = 1024;  // a power of two above 2 × kMaxColours

void put16(std::uint8_t* p, unsigned v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}

std::uint32_t rgbAt(const std::uint8_t* px) {
  return std::uint32_t(px[0]) | std::uint32_t(px[1]) << 8 | std::uint32_t(px[2]) << 16;
}
}  // namespace

struct DeflateRuns::Z {
  z_stream s{};
  bool live = false;
};

DeflateRuns::DeflateRuns(int level)
    : z_(std::make_unique<Z>()),
      level_(level),
      current_(level),
      keys_(kTable),
      stamps_(kTable),
      slots_(kTable) {}

DeflateRuns::~DeflateRuns() {
  if (z_->live) deflateEnd(&z_->s);
}

void DeflateRuns::reset() {
  if (z_->live) deflateEnd(&z_->s);
  z_->live = false;
  msg_.clear();
  records_ = 0;
  raw_ = 0;
}

base::Status DeflateRuns::start(int level) {
  z_stream& s = z_->s;
  s = z_stream{};
  if (deflateInit(&s, level) != Z_OK) return base::fail("deflate no se pudo iniciar");
  z_->live = true;
  current_ = level;
  return base::ok();
}

void DeflateRuns::expect(std::size_t pixels) {
  const int level =
      pixels <= kDeflateThoroughPixels ? std::max(level_, kDeflateThoroughLevel) : level_;
  if (level == current_ || records_ > 0) return;
  // Between messages nothing is buffered, and levels 4 to 9 share one match finder, so zlib
  // only swaps its search limits here; a failure just keeps the old level.
  if (!z_->live || deflateParams(&z_->s, level, Z_DEFAULT_STRATEGY) == Z_OK) current_ = level;
}

base::Status DeflateRuns::deflateInto(const std::uint8_t* p, std::size_t n, int flush,
                                      std::size_t bound) {
  z_stream& s = z_->s;
  if (!z_->live) {
    if (auto st = start(current_); !st) return st;
  }
  s.next_in = const_cast<Bytef*>(p);
  s.avail_in = uInt(n);
  do {
    const std::size_t at = msg_.size();
    // A flush given too little room would have to be called again, and zlib then ends the
    // stretch with a second empty block: room enough for everything at once.
    const std::size_t room = deflateBound(&s, uLong(s.avail_in + bound)) + 64;
    msg_.resize(at + room);
    s.next_out = msg_.data() + at;
    s.avail_out = uInt(room);
    const int r = deflate(&s, flush);
    msg_.resize(at + (room - s.avail_out));
    if (r == Z_STREAM_ERROR) return base::fail("deflate falló");
    // Z_BUF_ERROR only says that nothing was left to do.
  } while (s.avail_in > 0 || s.avail_out == 0);
  return base::ok();
}

base::Status DeflateRuns::add(const ImageView& image, Rect rect) {
  if (rect.w <= 0 || rect.h <= 0 || rect.w > 0xFFFF || rect.h > 0xFFFF) {
    return base::fail("rectángulo de pantalla no válido");
  }
  if (msg_.empty()) msg_.resize(kDeflateHeader);
  const std::size_t pixels = std::size_t(rect.w) * std::size_t(rect.h);
  // Records carry R G B bytes: a B G R x rectangle is converted first, only this one.
  if (image.bgrx && rgba_.size() < pixels * 4) rgba_.resize(pixels * 4);
  auto rowAt = [&](int y) {
    const std::uint8_t* px = image.row(rect.y + y) + std::size_t(rect.x) * 4;
    if (!image.bgrx) return px;
    std::uint8_t* to = rgba_.data() + std::size_t(y) * rect.w * 4;
    bgrxToRgbaRow(px, to, std::size_t(rect.w));
    return static_cast<const std::uint8_t*>(to);
  };

  // The palette, unless the rectangle holds more colours than an index byte can name.
  if (++stamp_ == 0) {
    std::fill(stamps_.begin(), stamps_.end(), 0);
    stamp_ = 1;
  }
  rec_.resize(kDeflateRecordHeader + kMaxColours * 3 + pixels);
  std::uint8_t* pal = rec_.data() + kDeflateRecordHeader;
  std::uint8_t* idx = pal + kMaxColours * 3;
  int colours = 0;
  bool paletted = true;
  for (int y = 0; y < rect.h && paletted; ++y) {
    const std::uint8_t* px = rowAt(y);
    std::uint8_t* out = idx + std::size_t(y) * std::size_t(rect.w);
    std::uint32_t last = ~0u;
    std::uint8_t lastSlot = 0;
    for (int x = 0; x < rect.w; ++x, px += 4) {
      const std::uint32_t c = rgbAt(px);
      if (c != last) {
        std::size_t h = (c * 2654435761u) >> 22 & (kTable - 1);
        while (stamps_[h] == stamp_ && keys_[h] != c) h = (h + 1) & (kTable - 1);
        if (stamps_[h] != stamp_) {
          if (colours == kMaxColours) {
            paletted = false;
            break;
          }
          stamps_[h] = stamp_;
          keys_[h] = c;
          slots_[h] = std::uint8_t(colours);
          std::memcpy(pal + colours * 3, px, 3);
          ++colours;
        }
        last = c;
        lastSlot = slots_[h];
      }
      out[x] = lastSlot;
    }
  }
  std::uint8_t* head = rec_.data();
  put16(head, unsigned(rect.x));
  put16(head + 2, unsigned(rect.y));
  put16(head + 4, unsigned(rect.w));
  put16(head + 6, unsigned(rect.h));
  std::size_t n;
  if (paletted) {
    head[8] = std::uint8_t(colours);
    // Palette right after the header, then the indexes.
    std::memmove(pal + colours * 3, idx, pixels);
    n = kDeflateRecordHeader + std::size_t(colours) * 3 + pixels;
  } else {
    head[8] = 0;
    rec_.resize(kDeflateRecordHeader + pixels * 3);
    std::uint8_t* out = rec_.data() + kDeflateRecordHeader;
    for (int y = 0; y < rect.h; ++y) {
      const std::uint8_t* px = rowAt(y);
      for (int x = 0; x < rect.w; ++x, px += 4, out += 3) std::memcpy(out, px, 3);
    }
    n = rec_.size();
  }
  if (auto st = deflateInto(rec_.data(), n, Z_NO_FLUSH); !st) return st;
  ++records_;
  raw_ += n;
  return base::ok();
}

base::Status DeflateRuns::finish(std::vector<std::uint8_t>& out) {
  out.clear();
  if (records_ == 0) return base::ok();
  if (auto st = deflateInto(nullptr, 0, Z_SYNC_FLUSH, raw_); !st) return st;
  constexpr std::size_t kTail = sizeof kDeflateTail;
  if (msg_.size() < kDeflateHeader + kTail ||
      std::memcmp(msg_.data() + msg_.size() - kTail, kDeflateTail, kTail) != 0) {
    return base::fail("deflate falló");
  }
  msg_.resize(msg_.size() - kTail);
  msg_[0] = kMsgDeflateRuns;
  put16(msg_.data() + 1, unsigned(records_));
  out.swap(msg_);
  msg_.clear();
  records_ = 0;
  raw_ = 0;
  return base::ok();
}

}  // namespace tolvo::codec
