#include "platform/image.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/worker_pool.h"
#include "codec/image.h"

namespace tolvo::platform {

bool allBlack(const Image& img) {
  if (img.w <= 0 || img.h <= 0) return true;
  const int sx = std::max(1, img.w / 16);
  const int sy = std::max(1, img.h / 16);
  for (int y = 0; y < img.h; y += sy) {
    for (int x = 0; x < img.w; x += sx) {
      const std::uint8_t* p = img.at(x, y);
      if ((p[0] | p[1] | p[2]) > 8) return false;
    }
  }
  return true;
}

void bgrxToRgba(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
  codec::bgrxToRgbaRow(src, dst, pixels);
}

namespace {
constexpr std::size_t kParallelAbove = 0xFFFFF;
constexpr int kMaxWorkers = 8;
}  // namespace

BgrxConverter::BgrxConverter() {
  const unsigned hw = std::thread::hardware_concurrency();
  workers_ = std::clamp(static_cast<int>(hw), 1, kMaxWorkers);
}

BgrxConverter::~BgrxConverter() = default;

int BgrxConverter::workers() const {
  return workers_;
}

void BgrxConverter::convert(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
  if (pixels <= kParallelAbove || workers_ <= 1) {
    bgrxToRgba(src, dst, pixels);
    return;
  }
  if (!pool_) pool_ = std::make_unique<base::WorkerPool>(workers_ - 1);
  const std::size_t n = static_cast<std::size_t>(workers_);
  const std::size_t per = (pixels + n - 1) / n;
  pool_->run(workers_, [&](int i) {
    const std::size_t b = std::min(pixels, per * static_cast<std::size_t>(i));
    const std::size_t e = std::min(pixels, b + per);
    bgrxToRgba(src + b * 4, dst + b * 4, e - b);
  });
}

}  // namespace tolvo::platform
