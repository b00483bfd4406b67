// Screen capture and pixel conversion on private Xvfb servers: cmake --preset linux-bench, then
// build/linux-bench/src/platform/tolvo-platform-bench.
//
// The 1920 × 1080 capture is measured against a plain memcpy of the same frame (8 MB) in the
// same run: the counter `x_memcpy` is the capture's time as a multiple of that copy (target: at
// most 3). `allocs` counts the C heap calls per capture at an unchanged size, those of Xlib and
// libxcb included (xcb allocates every reply it reads); `new` the C++ allocations among them,
// which are this program's own.
#include <benchmark/benchmark.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "codec/alloc_counter.h"
#include "malloc_counter.h"
#include "platform/image.h"
#include "platform/x11.h"
#include "platform/x11_capture.h"
#include "platform/xvfb_env_test.h"

namespace tolvo::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kW = 1920;
constexpr int kH = 1080;
constexpr std::size_t kFrameBytes = std::size_t(kW) * kH * 4;

testenv::Xvfb& xvfb1080() {
  static testenv::Xvfb server({}, "1920x1080x24");
  return server;
}

// Something other than one colour on the screen, so that no part of the path can take a short
// cut on a blank frame.
void paintNoise(Display* dpy) {
  const int s = DefaultScreen(dpy);
  std::vector<char> buf(kFrameBytes);
  std::uint32_t k = 12345;
  for (std::size_t i = 0; i < buf.size(); ++i) {
    k = k * 1103515245u + 12345u;
    buf[i] = char(k >> 16);
  }
  XImage* img = XCreateImage(dpy, DefaultVisual(dpy, s), 24, ZPixmap, 0, buf.data(), kW, kH, 32, 0);
  GC gc = XCreateGC(dpy, RootWindow(dpy, s), 0, nullptr);
  XPutImage(dpy, RootWindow(dpy, s), gc, img, 0, 0, 0, 0, kW, kH);
  XFreeGC(dpy, gc);
  img->data = nullptr;  // the vector owns the pixels
  XDestroyImage(img);
  XSync(dpy, False);
}

// Nanoseconds of one memcpy of a 1920 × 1080 RGBA frame between two warm buffers, measured
// right before the captures it is compared with (the machine's load changes between runs): the
// median of a few rounds.
double memcpyFrameNs() {
  std::vector<std::uint8_t> a(kFrameBytes, 0x5A), b(kFrameBytes, 0);
  std::vector<double> rounds;
  for (int round = 0; round < 9; ++round) {
    constexpr int kCopies = 20;
    const auto t0 = Clock::now();
    for (int i = 0; i < kCopies; ++i) {
      std::memcpy(b.data(), a.data(), kFrameBytes);
      benchmark::ClobberMemory();
    }
    const auto t1 = Clock::now();
    rounds.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / kCopies);
  }
  benchmark::DoNotOptimize(b.data());
  std::nth_element(rounds.begin(), rounds.begin() + 4, rounds.end());
  return rounds[4];
}

// Timing, heap calls and the ratio to the memcpy of the frame, around a loop of captures.
template <typename F>
void measureCaptures(benchmark::State& state, F capture) {
  const double copyNs = memcpyFrameNs();
  const auto t0 = Clock::now();
  codec::testing::startCountingAllocations();
  bench::startCountingMallocs();
  for (auto _ : state) {
    if (!capture()) {
      bench::stopCountingMallocs();
      codec::testing::stopCountingAllocations();
      state.SkipWithError("capture failed");
      return;
    }
  }
  const long allocs = bench::stopCountingMallocs();
  const long news = codec::testing::stopCountingAllocations();
  const auto t1 = Clock::now();
  const double n = double(state.iterations());
  const double perNs = std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
  state.counters["capture_ms"] = perNs / 1e6;
  state.counters["memcpy_ms"] = copyNs / 1e6;
  state.counters["x_memcpy"] = perNs / copyNs;
  state.counters["allocs"] = double(allocs) / n;
  state.counters["new"] = double(news) / n;
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFrameBytes));
}

// The capturer alone (MIT-SHM, conversion to RGBA, cursor, change hints) on its own connection.
// Without change hints every capture grabs the whole frame: that is the figure held against the
// memcpy. With them, what a capture costs depends on what was drawn since the last one, so a
// second connection draws before each capture (its drawing and XSync are in the time): nothing,
// one character-sized box as typing does, or the whole screen moved by a pixel.
void BM_X11Capture1080(benchmark::State& state) {
  auto& xvfb = xvfb1080();
  Display* dpy = xvfb.ok() ? XOpenDisplay(xvfb.display().c_str()) : nullptr;
  Display* painter = xvfb.ok() ? XOpenDisplay(xvfb.display().c_str()) : nullptr;
  if (!dpy || !painter) {
    if (dpy) XCloseDisplay(dpy);
    if (painter) XCloseDisplay(painter);
    state.SkipWithError("no X display");
    return;
  }
  paintNoise(dpy);
  const int change = int(state.range(2));
  const Window root = DefaultRootWindow(painter);
  GC gc = XCreateGC(painter, root, 0, nullptr);
  int step = 0;
  auto draw = [&] {
    if (change == 1) {
      XSetForeground(painter, gc, 0x33FF33u + unsigned(step));
      XFillRectangle(painter, root, gc, 10 + (step * 9) % 1800, 10 + (step / 200 * 16) % 1000, 9,
                     16);
    } else if (change == 2) {
      XCopyArea(painter, root, root, gc, step % 2, 0, kW - 1, kH, (step + 1) % 2, 0);
    }
    ++step;
    if (change != 0) XSync(painter, False);
  };
  {
    x11::Capturer cap(dpy, x11::CaptureOptions{.useShm = true,
                                               .drawCursor = state.range(0) != 0,
                                               .trackDamage = state.range(1) != 0});
    const Rect all{0, 0, kW, kH};
    // The first capture sets up the shared segment and the RGBA buffer.
    if (auto first = cap.capture(all); !first || !cap.usingShm()) {
      state.SkipWithError(first ? "no MIT-SHM" : "first capture failed");
    } else {
      measureCaptures(state, [&] {
        draw();
        auto img = cap.capture(all);
        benchmark::DoNotOptimize(img);
        return img.has_value() && img->w == kW;
      });
    }
  }
  XFreeGC(painter, gc);
  XCloseDisplay(painter);
  XCloseDisplay(dpy);
}
BENCHMARK(BM_X11Capture1080)
    ->ArgNames({"cursor", "damage", "change"})
    ->Args({1, 0, 0})
    ->Args({0, 0, 0})
    ->Args({1, 1, 2})
    ->Args({1, 1, 1})
    ->Args({1, 1, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The platform screen the stream uses: the same whole-frame capture run on the desk thread.
void BM_ScreenCapture1080(benchmark::State& state) {
  auto& xvfb = xvfb1080();
  auto x = openX11(base::discardLogger(), X11Options{xvfb.display(), true, true, false});
  if (!x) {
    state.SkipWithError("no X display");
    return;
  }
  const Rect all{0, 0, kW, kH};
  if (auto first = x->screen->capture(all); !first) {
    state.SkipWithError("first capture failed");
    return;
  }
  measureCaptures(state, [&] {
    auto img = x->screen->capture(all);
    benchmark::DoNotOptimize(img);
    return img.has_value() && img->w == kW;
  });
}
BENCHMARK(BM_ScreenCapture1080)->UseRealTime()->Unit(benchmark::kMillisecond);

// Where the capture's time goes: XShmGetImage alone into one segment, either never reading the
// pixels (the server's copy stays in its own core's cache) or reading them once per grab with a
// memcpy, as any use of the picture must. The gap between the two is the cost of the 8 MB
// crossing from the server's core to ours; the capturer adds the RGBA conversion to the second.
void BM_XShmGetImage1080(benchmark::State& state) {
  auto& xvfb = xvfb1080();
  Display* dpy = xvfb.ok() ? XOpenDisplay(xvfb.display().c_str()) : nullptr;
  if (!dpy) {
    state.SkipWithError("no X display");
    return;
  }
  const int s = DefaultScreen(dpy);
  XShmSegmentInfo info{};
  XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, s), 24, ZPixmap, nullptr, &info, kW, kH);
  info.shmid =
      img ? shmget(IPC_PRIVATE, std::size_t(img->bytes_per_line) * kH, IPC_CREAT | 0600) : -1;
  if (info.shmid < 0) {
    if (img) XDestroyImage(img);
    XCloseDisplay(dpy);
    state.SkipWithError("no shared memory");
    return;
  }
  info.shmaddr = img->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  info.readOnly = False;
  XShmAttach(dpy, &info);
  XSync(dpy, False);
  shmctl(info.shmid, IPC_RMID, nullptr);
  const bool read = state.range(0) != 0;
  std::vector<std::uint8_t> copy(kFrameBytes, 0);
  measureCaptures(state, [&] {
    if (!XShmGetImage(dpy, RootWindow(dpy, s), img, 0, 0, AllPlanes)) return false;
    if (read) std::memcpy(copy.data(), img->data, kFrameBytes);
    benchmark::ClobberMemory();
    return true;
  });
  XShmDetach(dpy, &info);
  XSync(dpy, False);
  shmdt(info.shmaddr);
  img->data = nullptr;
  XDestroyImage(img);
  XCloseDisplay(dpy);
}
BENCHMARK(BM_XShmGetImage1080)
    ->ArgName("read")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The reference on its own line.
void BM_MemcpyFrame1080(benchmark::State& state) {
  std::vector<std::uint8_t> a(kFrameBytes, 0x5A), b(kFrameBytes);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), kFrameBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFrameBytes));
}
BENCHMARK(BM_MemcpyFrame1080)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Capture(benchmark::State& state) {
  auto& xvfb = testenv::Xvfb::get();
  const bool shm = state.range(0) != 0;
  const bool cursor = state.range(1) != 0;
  auto x = openX11(base::discardLogger(), X11Options{xvfb.display(), shm, cursor, true});
  if (!x) {
    state.SkipWithError("no X display");
    return;
  }
  for (auto _ : state) {
    auto img = x->screen->capture({0, 0, 1280, 800});
    benchmark::DoNotOptimize(img);
  }
  state.SetItemsProcessed(state.iterations() * 1280 * 800);
}
BENCHMARK(BM_Capture)
    ->ArgNames({"shm", "cursor"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->UseRealTime();

void BM_Convert(benchmark::State& state) {
  const auto pixels = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> src(pixels * 4, 0x5A), dst(pixels * 4);
  BgrxConverter conv;
  for (auto _ : state) {
    conv.convert(src.data(), dst.data(), pixels);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * pixels * 4);
}
BENCHMARK(BM_Convert)->Arg(1280 * 800)->Arg(1920 * 1080)->Arg(3840 * 2160)->UseRealTime();

void BM_ConvertOneThread(benchmark::State& state) {
  const auto pixels = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> src(pixels * 4, 0x5A), dst(pixels * 4);
  for (auto _ : state) {
    bgrxToRgba(src.data(), dst.data(), pixels);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * pixels * 4);
}
BENCHMARK(BM_ConvertOneThread)->Arg(1920 * 1080)->Arg(3840 * 2160);

}  // namespace
}  // namespace tolvo::platform

BENCHMARK_MAIN();
