#include "wallpaper/picture.h"

#include <algorithm>
#include <cmath>

namespace tolvo::wallpaper {

LogoBox logoBox(int width, int height, int logoW, int logoH) {
  if (logoW <= 0 || logoH <= 0) return {};
  std::int64_t h = std::int64_t(height) * 30 / 100;
  std::int64_t w = h * logoW / logoH;
  std::int64_t maxW = std::int64_t(width) * 8 / 10;
  if (w > maxW) {
    w = maxW;
    h = w * logoH / logoW;
  }
  if (w <= 7 || h <= 7) return {};
  return {int((width - w) / 2), int((height - h) / 2), int(w), int(h)};
}

Size pictureSize(int width, int height) {
  if (width < 320 || width > 16384 || height < 240 || height > 16384) return {1920, 1080};
  return {width, height};
}

namespace {

// One target index's sources along an axis, with their weights.
struct Tap {
  int k;
  float w;
};

std::vector<std::vector<Tap>> taps(int n, int m) {
  std::vector<std::vector<Tap>> out(static_cast<std::size_t>(m));
  const double s = double(n) / double(m);
  for (int i = 0; i < m; ++i) {
    auto& t = out[std::size_t(i)];
    if (s < 1) {
      t.push_back({std::min(int(std::floor(i * s)), n - 1), 1.0f});
      continue;
    }
    const double lo = i * s, hi = (i + 1) * s;
    for (int k = int(std::floor(lo)); k < n && k < hi; ++k) {
      double w = (std::min(hi, double(k + 1)) - std::max(lo, double(k))) / s;
      if (w > 0) t.push_back({k, float(w)});
    }
  }
  return out;
}

std::uint8_t toByte(float v) {
  v += 0.5f;
  if (v > 255) v = 255;
  if (v < 0) v = 0;
  return std::uint8_t(v);
}

}  // namespace

Picture resample(const Picture& src, int width, int height) {
  Picture out{width, height, {}};
  if (width <= 0 || height <= 0 || src.width <= 0 || src.height <= 0) return {};
  const int sw = src.width, sh = src.height;
  std::vector<float> pre(std::size_t(sw) * sh * 4);
  for (std::size_t p = 0; p < std::size_t(sw) * sh; ++p) {
    const float a = src.rgba[p * 4 + 3] / 255.0f;
    for (int c = 0; c < 3; ++c) pre[p * 4 + c] = src.rgba[p * 4 + c] * a;
    pre[p * 4 + 3] = src.rgba[p * 4 + 3];
  }
  // Horizontal pass: sh rows of `width` pixels.
  const auto hx = taps(sw, width);
  std::vector<float> mid(std::size_t(width) * sh * 4, 0.0f);
  for (int y = 0; y < sh; ++y) {
    const float* row = &pre[std::size_t(y) * sw * 4];
    float* o = &mid[std::size_t(y) * width * 4];
    for (int x = 0; x < width; ++x) {
      for (const Tap& t : hx[std::size_t(x)]) {
        for (int c = 0; c < 4; ++c) o[x * 4 + c] += row[t.k * 4 + c] * t.w;
      }
    }
  }
  // Vertical pass.
  const auto vy = taps(sh, height);
  out.rgba.resize(std::size_t(width) * height * 4);
  std::vector<float> acc(std::size_t(width) * 4);
  for (int y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (const Tap& t : vy[std::size_t(y)]) {
      const float* row = &mid[std::size_t(t.k) * width * 4];
      for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += row[i] * t.w;
    }
    std::uint8_t* o = &out.rgba[std::size_t(y) * width * 4];
    for (std::size_t i = 0; i < acc.size(); ++i) o[i] = toByte(acc[i]);
  }
  return out;
}

base::Result<Picture> Compose(int width, int height) {
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384) {
    return base::fail("tamaño de imagen no válido");
  }
  auto logo = decodePNG(logoPNG());
  if (!logo) return base::fail("logotipo", logo.error());
  Picture pic{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
  const std::uint8_t bg[4] = {kPlainColor & 0xFF, (kPlainColor >> 8) & 0xFF,
                              (kPlainColor >> 16) & 0xFF, 255};
  for (std::size_t p = 0; p < pic.rgba.size(); p += 4) std::copy_n(bg, 4, &pic.rgba[p]);
  const LogoBox box = logoBox(width, height, logo->width, logo->height);
  if (box.w == 0) return pic;
  const Picture small = resample(*logo, box.w, box.h);
  // The scaled logo is premultiplied: over an opaque background, out = src + bg × (1 − a).
  for (int y = 0; y < box.h; ++y) {
    for (int x = 0; x < box.w; ++x) {
      const std::uint8_t* s = &small.rgba[(std::size_t(y) * box.w + x) * 4];
      std::uint8_t* d = &pic.rgba[(std::size_t(y + box.y) * width + x + box.x) * 4];
      const int inv = 255 - s[3];
      for (int c = 0; c < 3; ++c)
        d[c] = std::uint8_t(std::min(255, s[c] + (d[c] * inv + 127) / 255));
    }
  }
  return pic;
}

}  // namespace tolvo::wallpaper
