// Fakes for the screen stream's tests and benchmarks: a clock that only moves when told to (or
// when the stream sleeps), a screen of plain records, and a "screen" channel that records what
// it was sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

#include "stream/stream.h"
#include "codec/test_images.h"
#include "platform/platform.h"

namespace tolvo::stream::testing {

// Sleeping advances the time at once, so a stream of minutes runs in milliseconds.
class FakeClock final : public base::TimeSource {
 public:
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool sleep(std::chrono::nanoseconds d, std::stop_token st) override {
    if (st.stop_requested()) return false;
    advance(d);
    return !st.stop_requested();
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
  // Time since the clock was made.
  std::chrono::nanoseconds elapsed() {
    std::lock_guard lock(mu_);
    return now_ - origin_;
  }

 private:
  std::mutex mu_;
  const std::chrono::steady_clock::time_point origin_{std::chrono::hours(1000)};
  std::chrono::steady_clock::time_point now_{origin_};
};

// A desktop made of pictures: capture(r) gives `draw(r)` (the whole desktop drawn fresh each
// time by the test), clipped like a real screen is not (the test keeps areas on its monitors).
class FakeScreen final : public platform::Screen {
 public:
  std::function<void(codec::testing::Picture& out, const platform::Rect& r)> draw;
  std::function<void(const platform::Rect& r)> onCapture;  // runs before each capture
  std::vector<platform::Monitor> mons{{0, 0, 1920, 1080, true}};
  std::vector<platform::Rect> captured;
  bool fail = false;

  base::Result<platform::Image> capture(const platform::Rect& r) override {
    if (onCapture) onCapture(r);
    captured.push_back(r);
    if (fail) return std::unexpected(platform::temporary(base::Error("captura falló")));
    if (r.empty()) return std::unexpected(base::Error(platform::kInvalidArea));
    if (pic_.width != r.width() || pic_.height != r.height()) {
      pic_ = codec::testing::Picture(r.width(), r.height(), 0x336699);
    }
    if (draw) draw(pic_, r);
    return platform::Image{pic_.width, pic_.height, {pic_.rgba.data(), pic_.rgba.size()}};
  }
  std::vector<platform::Monitor> monitors() override { return mons; }

 private:
  codec::testing::Picture pic_;
};

// A desktop picture that the test paints; captures copy an area out of it and report what was
// painted since the previous capture, like a screen with damage tracking (unless `hints` is
// off: then it knows nothing, like a screen without it).
class PaintedScreen final : public platform::Screen, public platform::ChangeHints {
 public:
  explicit PaintedScreen(int w, int h) : desk(w, h, 0x204060) {}

  void paint(const platform::Rect& r, std::uint32_t rgb) {
    desk.fill(r.x0, r.y0, r.width(), r.height(), rgb);
    drawn.push_back(r);
  }

  base::Result<platform::Image> capture(const platform::Rect& area) override {
    ++captures;
    out = crop(area);
    last = std::exchange(drawn, {});
    return platform::Image{out.width, out.height, {out.rgba.data(), out.rgba.size()}};
  }
  // With `bgrx`, in the order an X server keeps pixels, with junk where RGBA has alpha.
  base::Result<platform::Image> captureAnyOrder(const platform::Rect& area) override {
    auto img = capture(area);
    if (!bgrx || !img) return img;
    for (std::size_t i = 0; i < out.rgba.size(); i += 4) {
      std::swap(out.rgba[i], out.rgba[i + 2]);
      out.rgba[i + 3] = std::uint8_t(i * 37 >> 5);
    }
    img->bgrx = true;
    return img;
  }
  std::vector<platform::Monitor> monitors() override {
    return {{0, 0, desk.width, desk.height, true}};
  }
  ChangeHints* changeHints() override { return hints ? this : nullptr; }
  std::optional<std::vector<platform::Rect>> lastChanges() override { return last; }
  std::optional<bool> pending() override {
    ++pendingCalls;
    return !drawn.empty();
  }

  codec::testing::Picture crop(const platform::Rect& a) const {
    codec::testing::Picture p(a.width(), a.height());
    for (int y = 0; y < a.height(); ++y) {
      std::memcpy(p.at(0, y), desk.at(a.x0, a.y0 + y), std::size_t(a.width()) * 4);
    }
    return p;
  }

  bool hints = true;
  bool bgrx = false;  // captureAnyOrder answers B, G, R, x
  codec::testing::Picture desk;
  std::vector<platform::Rect> drawn;
  std::optional<std::vector<platform::Rect>> last;  // std::nullopt before the first capture
  codec::testing::Picture out;
  int captures = 0;
  int pendingCalls = 0;
};

// The "screen" channel: records every message's first byte and size.
class FakeSink final : public FrameSink {
 public:
  struct Msg {
    std::uint8_t type;
    std::size_t size;
    std::vector<std::uint8_t> bytes;  // kept only when keepBytes
  };
  bool isOpen = true;
  std::function<std::uint64_t()> buffered;                          // empty: 0
  std::function<base::Status(std::span<const std::uint8_t>)> fail;  // an error to return
  bool keepBytes = false;
  std::vector<Msg> sent;
  std::int64_t bytes = 0;
  mutable int bufferedCalls = 0;

  bool open() const override { return isOpen; }
  std::uint64_t bufferedAmount() const override {
    ++bufferedCalls;
    return buffered ? buffered() : 0;
  }
  base::Status send(std::span<const std::uint8_t> m) override {
    if (fail) {
      if (auto st = fail(m); !st) return st;
    }
    bytes += std::int64_t(m.size());
    Msg msg{m.empty() ? std::uint8_t(0) : m[0], m.size(), {}};
    if (keepBytes) msg.bytes.assign(m.begin(), m.end());
    sent.push_back(std::move(msg));
    return base::ok();
  }
  int count(std::uint8_t type) const {
    int n = 0;
    for (const auto& m : sent) n += m.type == type;
    return n;
  }
};

}  // namespace tolvo::stream::testing
