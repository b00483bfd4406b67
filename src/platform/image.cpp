#include "platform/image.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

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
  // Whole 32-bit words: B,G,R,x read little-endian is 0xxxRRGGBB; R,G,B,A is 0xAABBGGRR. The
  // loop has no dependencies between pixels, so the compiler vectorises it.
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint32_t v;
    std::memcpy(&v, src + i * 4, 4);
    const std::uint32_t out =
        ((v >> 16) & 0xFFu) | (v & 0xFF00u) | ((v & 0xFFu) << 16) | 0xFF000000u;
    std::memcpy(dst + i * 4, &out, 4);
  }
}

namespace {
constexpr std::size_t kParallelAbove = 0xFFFFF;
constexpr int kMaxWorkers = 8;
}  // namespace

// Helper threads wait for a new generation of work, convert their range and count down; the
// calling thread converts range 0 itself and waits for the count to reach zero.
struct BgrxConverter::Pool {
  int n = 1;
  std::mutex mu;
  std::condition_variable_any wake;
  std::condition_variable done;
  std::uint64_t gen = 0;
  int pending = 0;
  const std::uint8_t* src = nullptr;
  std::uint8_t* dst = nullptr;
  std::size_t pixels = 0;
  std::vector<std::jthread> threads;

  std::pair<std::size_t, std::size_t> range(int i) const {
    const std::size_t per = (pixels + n - 1) / n;
    const std::size_t b = std::min(pixels, per * i);
    return {b, std::min(pixels, b + per)};
  }

  void work(std::stop_token st, int index) {
    std::uint64_t seen = 0;
    for (;;) {
      std::unique_lock lk(mu);
      if (!wake.wait(lk, st, [&] { return gen != seen; })) return;
      seen = gen;
      const auto [b, e] = range(index);
      const std::uint8_t* s = src;
      std::uint8_t* d = dst;
      lk.unlock();
      bgrxToRgba(s + b * 4, d + b * 4, e - b);
      lk.lock();
      if (--pending == 0) done.notify_one();
    }
  }
};

BgrxConverter::BgrxConverter() : pool_(std::make_unique<Pool>()) {
  const unsigned hw = std::thread::hardware_concurrency();
  pool_->n = std::clamp(static_cast<int>(hw), 1, kMaxWorkers);
}

BgrxConverter::~BgrxConverter() {
  for (auto& t : pool_->threads) t.request_stop();
  pool_->threads.clear();  // joins
}

int BgrxConverter::workers() const {
  return pool_->n;
}

void BgrxConverter::convert(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
  Pool& p = *pool_;
  if (pixels <= kParallelAbove || p.n <= 1) {
    bgrxToRgba(src, dst, pixels);
    return;
  }
  if (p.threads.empty()) {
    for (int i = 1; i < p.n; ++i) {
      p.threads.emplace_back([&p, i](std::stop_token st) { p.work(st, i); });
    }
  }
  {
    std::lock_guard lk(p.mu);
    p.src = src;
    p.dst = dst;
    p.pixels = pixels;
    p.pending = p.n - 1;
    ++p.gen;
  }
  p.wake.notify_all();
  const auto [b, e] = p.range(0);
  bgrxToRgba(src + b * 4, dst + b * 4, e - b);
  std::unique_lock lk(p.mu);
  p.done.wait(lk, [&] { return p.pending == 0; });
}

}  // namespace tolvo::platform
