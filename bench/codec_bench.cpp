// Screen codec benchmarks. Every target is a ratio against the cheapest thing that could do the
// same job, measured in the same run: a still frame against one memcmp of the frame, a full
// photographic frame against TurboJPEG compressing the whole frame once. The table at the end
// prints the ratios next to their targets; the *Vs* benchmarks alternate subject and limit in one
// loop, so their ratios hold up on a busy machine better than two separate timings would.
//   cmake --preset linux-bench && cmake --build --preset linux-bench -j 4
//   build/linux-bench/bench/tolvo-codec-bench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "codec/alloc_counter.h"
#include "codec/run_writer.h"
#include "codec/test_images.h"
#include "codec/tile_encoder.h"
#include "malloc_counter.h"
#include "target_reporter.h"

namespace tolvo::codec {
namespace {

using testing::Picture;

constexpr int kW = 1920;
constexpr int kH = 1080;
constexpr int kQuality = 80;

const Picture& photoA() {
  static const Picture p = testing::photo(kW, kH, 1);
  return p;
}
const Picture& photoB() {
  static const Picture p = testing::photo(kW, kH, 2);
  return p;
}
const Picture& desktopFrame() {
  static const Picture p = testing::desktop(kW, kH);
  return p;
}

// Counts bytes and allocations over a benchmark's loop.
struct Meter {
  std::int64_t bytes = 0;
  std::int64_t frames = 0;
  void start() {
    testing::startCountingAllocations();
    bench::startCountingMallocs();
  }
  void stop(benchmark::State& state) {
    const long mallocs = bench::stopCountingMallocs();
    const long news = testing::stopCountingAllocations();
    const double n = double(state.iterations());
    state.counters["new/frame"] = double(news) / n;
    state.counters["malloc/frame"] = double(mallocs) / n;
    if (frames > 0) state.counters["bytes/frame"] = double(bytes) / double(frames);
  }
};

auto sink(Meter& m) {
  return [&m](std::span<const std::uint8_t> msg) {
    m.bytes += std::int64_t(msg.size());
    return base::ok();
  };
}

void BM_MemcmpFrame(benchmark::State& state) {
  const Picture& a = photoA();
  const std::vector<std::uint8_t> copy = a.rgba;
  for (auto _ : state) {
    int r = std::memcmp(a.rgba.data(), copy.data(), copy.size());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MemcmpFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_UnchangedFrame(benchmark::State& state) {
  Encoder enc(64, kQuality, 40, int(state.range(0)));
  Meter m;
  auto emit = sink(m);
  if (!enc.EncodeWith(photoA().view(), false, 0, false, emit).status) state.SkipWithError("encode");
  const Picture same = photoA();  // another buffer with the same pixels
  m.bytes = 0;
  m.start();
  for (auto _ : state) {
    EncodeResult r = enc.EncodeWith(same.view(), false, 0, false, emit);
    benchmark::DoNotOptimize(r.tiles);
    ++m.frames;
  }
  m.stop(state);
}
BENCHMARK(BM_UnchangedFrame)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_TurboJpegFrame(benchmark::State& state) {
  const Picture& p = photoA();
  tjhandle tj = tjInitCompress();
  std::vector<std::uint8_t> out(tjBufSize(kW, kH, TJSAMP_420));
  unsigned long size = 0;
  for (auto _ : state) {
    unsigned char* dst = out.data();
    size = 0;
    if (tjCompress2(tj, p.rgba.data(), kW, 0, kH, TJPF_RGBX, &dst, &size, TJSAMP_420, kQuality,
                    TJFLAG_NOREALLOC) != 0) {
      state.SkipWithError(tjGetErrorStr2(tj));
      break;
    }
  }
  state.counters["bytes/frame"] = double(size);
  tjDestroy(tj);
}
BENCHMARK(BM_TurboJpegFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Every tile changes every frame: two different photographs in turn.
void BM_PhotoFrame(benchmark::State& state) {
  Encoder enc(64, kQuality, 40, int(state.range(0)));
  Meter m;
  auto emit = sink(m);
  const Picture* frames[2] = {&photoA(), &photoB()};
  if (!enc.EncodeWith(frames[1]->view(), false, 0, false, emit).status) {
    state.SkipWithError("encode");
  }
  m.bytes = 0;
  int i = 0;
  m.start();
  for (auto _ : state) {
    EncodeResult r = enc.EncodeWith(frames[i]->view(), false, 0, false, emit);
    if (r.tiles != 30 * 17) state.SkipWithError("not every tile was sent");
    i ^= 1;
    ++m.frames;
  }
  m.stop(state);
}
BENCHMARK(BM_PhotoFrame)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The same photograph sent in full every frame (the stream's first frame, or after a quality
// change): the frame stays in cache, like the single TurboJPEG frame of the baseline.
void BM_PhotoFullFrame(benchmark::State& state) {
  Encoder enc(64, kQuality, 40, int(state.range(0)));
  Meter m;
  auto emit = sink(m);
  if (!enc.EncodeWith(photoA().view(), true, 0, false, emit).status) state.SkipWithError("encode");
  m.bytes = 0;
  m.start();
  for (auto _ : state) {
    EncodeResult r = enc.EncodeWith(photoA().view(), true, 0, false, emit);
    if (r.tiles != 30 * 17) state.SkipWithError("not every tile was sent");
    ++m.frames;
  }
  m.stop(state);
}
BENCHMARK(BM_PhotoFullFrame)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// One tile row of a text screen changes (a line being typed and re-laid out).
void BM_TileRowChanged(benchmark::State& state) {
  Encoder enc(64, kQuality, 40, int(state.range(0)));
  Meter m;
  auto emit = sink(m);
  Picture a = desktopFrame();
  Picture b = a;
  const int y0 = 5 * 64;
  b.fill(0, y0, kW, 64, 0xF3F3F3);
  for (int x = 20; x < kW - 20; x += 9) {
    if ((x / 9) % 5 == 0) continue;
    b.fill(x, y0 + 8, 6, 10, 0x202020);
    b.fill(x, y0 + 36, 6, 10, 0x404040);
  }
  const Picture* frames[2] = {&a, &b};
  if (!enc.EncodeWith(a.view(), false, 0, false, emit).status) state.SkipWithError("encode");
  m.bytes = 0;
  int i = 1;
  m.start();
  for (auto _ : state) {
    EncodeResult r = enc.EncodeWith(frames[i]->view(), false, 0, false, emit);
    if (r.tiles != 30) state.SkipWithError("expected one changed tile row");
    i ^= 1;
    ++m.frames;
  }
  m.stop(state);
}
BENCHMARK(BM_TileRowChanged)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// One character appears and disappears on a line of text: an antialiased glyph in three shades.
void BM_TypedCharacter(benchmark::State& state) {
  Encoder enc(64, kQuality, 40, 0);
  Meter m;
  auto emit = sink(m);
  Picture a = desktopFrame();
  Picture b = a;
  const int gx = 40 * 9 + 3, gy = 60 + 4 * 20;
  static const char* glyph[] = {"..#####..", ".##...##.", "##.....##", "##.....##", "#########",
                                "##.....##", "##.....##", "##.....##", "+#.....#+", ".+.....+."};
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 9; ++x) {
      const char c = glyph[y][x];
      if (c == '#') b.set(gx + x, gy + y, 0x202020);
      if (c == '+') b.set(gx + x, gy + y, 0x8A8A8A);
    }
  }
  const Picture* frames[2] = {&a, &b};
  if (!enc.EncodeWith(a.view(), false, 0, false, emit).status) state.SkipWithError("encode");
  m.bytes = 0;
  int i = 1;
  int runs = 0;
  m.start();
  for (auto _ : state) {
    EncodeResult r = enc.EncodeWith(frames[i]->view(), false, 0, false, emit);
    runs = r.runs;
    i ^= 1;
    ++m.frames;
  }
  m.stop(state);
  state.counters["runs"] = runs;
}
BENCHMARK(BM_TypedCharacter)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One run of 16 tiles (1024 × 64) through the run writer alone: PNG of a two-colour and of a
// text-like run, JPEG of a photographic one.
void BM_RunWriter(benchmark::State& state) {
  const int kind = int(state.range(0));
  Picture p(1024, 64, 0xFFFFFF);
  if (kind == 0) {
    for (int x = 0; x < 1024; x += 16) p.fill(x, 20, 8, 20, 0x000000);
  } else if (kind == 1) {
    p = testing::desktop(1024, 64 + 60);
    Picture band(1024, 64);
    for (int y = 0; y < 64; ++y) std::memcpy(band.at(0, y), p.at(0, 60 + y), 1024 * 4);
    p = band;
  } else {
    Picture photo = testing::photo(1024, 64, 5);
    p = photo;
  }
  RunWriter writer;
  writer.prepare(1024, 64);
  std::vector<std::uint8_t> out(RunWriter::bound(1024, 64));
  std::size_t size = 0;
  for (auto _ : state) {
    auto r = kind == 2 ? writer.jpeg(p.view(), {0, 0, 1024, 64}, kQuality, out.data(), out.size())
                       : writer.png(p.view(), {0, 0, 1024, 64}, out.data(), out.size());
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    size = *r;
  }
  state.counters["bytes"] = double(size);
}
BENCHMARK(BM_RunWriter)
    ->ArgName("png2_pngText_jpegPhoto")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond);

// Paired measurements: the subject and its physical limit run alternately in one loop, so that
// both see the same load on a shared machine; the ratio of their summed times is the figure.
template <typename Base, typename Subject>
void paired(benchmark::State& state, Base&& base, Subject&& subject) {
  using Clock = std::chrono::steady_clock;
  Clock::duration tb{}, ts{};
  bool baseFirst = true;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (baseFirst) {
      base();
    } else {
      subject();
    }
    const auto t1 = Clock::now();
    if (baseFirst) {
      subject();
    } else {
      base();
    }
    const auto t2 = Clock::now();
    tb += baseFirst ? t1 - t0 : t2 - t1;
    ts += baseFirst ? t2 - t1 : t1 - t0;
    baseFirst = !baseFirst;
  }
  const double n = double(state.iterations());
  state.counters["base_us"] = std::chrono::duration<double, std::micro>(tb).count() / n;
  state.counters["subject_us"] = std::chrono::duration<double, std::micro>(ts).count() / n;
  state.counters["ratio"] = double(ts.count()) / double(tb.count());
}

// A still frame against one memcmp of the whole frame with a copy of it.
void BM_StillVsMemcmp(benchmark::State& state) {
  Encoder enc(64, kQuality, 40, int(state.range(0)));
  Meter m;
  auto emit = sink(m);
  const Picture& a = photoA();
  const Picture same = a;
  if (!enc.EncodeWith(a.view(), false, 0, false, emit).status) state.SkipWithError("encode");
  paired(
      state,
      [&] {
        int r = std::memcmp(a.rgba.data(), same.rgba.data(), same.rgba.size());
        benchmark::DoNotOptimize(r);
      },
      [&] {
        EncodeResult r = enc.EncodeWith(same.view(), false, 0, false, emit);
        benchmark::DoNotOptimize(r.tiles);
      });
}
BENCHMARK(BM_StillVsMemcmp)->ArgName("workers")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// A photographic frame in which every tile changed, against TurboJPEG compressing the whole
// frame once at the same quality on one thread.
void BM_PhotoVsTurboJpeg(benchmark::State& state) {
  Encoder enc(64, kQuality, 40, int(state.range(0)));
  Meter m;
  auto emit = sink(m);
  const Picture* frames[2] = {&photoA(), &photoB()};
  if (!enc.EncodeWith(frames[1]->view(), false, 0, false, emit).status) {
    state.SkipWithError("encode");
  }
  tjhandle tj = tjInitCompress();
  std::vector<std::uint8_t> out(tjBufSize(kW, kH, TJSAMP_420));
  int i = 0;
  paired(
      state,
      [&] {
        unsigned char* dst = out.data();
        unsigned long size = 0;
        tjCompress2(tj, frames[i]->rgba.data(), kW, 0, kH, TJPF_RGBX, &dst, &size, TJSAMP_420,
                    kQuality, TJFLAG_NOREALLOC);
      },
      [&] {
        EncodeResult r = enc.EncodeWith(frames[i]->view(), false, 0, false, emit);
        if (r.tiles != 30 * 17) state.SkipWithError("not every tile was sent");
        i ^= 1;
      });
  tjDestroy(tj);
}
BENCHMARK(BM_PhotoVsTurboJpeg)->ArgName("workers")->Arg(1)->Unit(benchmark::kMicrosecond);

// The same photographic frames with several workers against one worker.
void BM_PhotoWorkersVsOne(benchmark::State& state) {
  Encoder one(64, kQuality, 40, 1);
  Encoder many(64, kQuality, 40, int(state.range(0)));
  Meter m;
  auto emit = sink(m);
  const Picture* frames[2] = {&photoA(), &photoB()};
  if (!one.EncodeWith(frames[1]->view(), false, 0, false, emit).status ||
      !many.EncodeWith(frames[1]->view(), false, 0, false, emit).status) {
    state.SkipWithError("encode");
  }
  int i = 0, j = 0;
  paired(
      state,
      [&] {
        (void)one.EncodeWith(frames[i]->view(), false, 0, false, emit);
        i ^= 1;
      },
      [&] {
        (void)many.EncodeWith(frames[j]->view(), false, 0, false, emit);
        j ^= 1;
      });
}
BENCHMARK(BM_PhotoWorkersVsOne)->ArgName("workers")->Arg(4)->Unit(benchmark::kMicrosecond);

// Prints the usual console table and, at the end, each target with its measured value.
class Targets final : public bench::TargetReporter {
 protected:
  void targets() override {
    counter("still frame, 1 worker / memcmp of the frame", "BM_StillVsMemcmp/workers:1", "ratio",
            1.5);
    counter("still frame, default workers / memcmp of the frame", "BM_StillVsMemcmp/workers:0",
            "ratio", 1.5);
    counter("photo frame, 1 worker / TurboJPEG whole frame", "BM_PhotoVsTurboJpeg/workers:1",
            "ratio", 1.3);
    counter("photo frame, 4 workers / 1 worker", "BM_PhotoWorkersVsOne/workers:4", "ratio", 0.35);
    absoluteMs("one tile row changed, 1 worker (ms)", "BM_TileRowChanged/workers:1", 2.0);
    absoluteMs("one tile row changed, default workers (ms)", "BM_TileRowChanged/workers:0", 2.0);
    counter("typed character (bytes per frame)", "BM_TypedCharacter", "bytes/frame", 200);
    for (const char* name :
         {"BM_UnchangedFrame/workers:1", "BM_UnchangedFrame/workers:0", "BM_PhotoFrame/workers:1",
          "BM_PhotoFrame/workers:4", "BM_TileRowChanged/workers:0", "BM_TypedCharacter"}) {
      counter(std::string(name) + " new/frame", name, "new/frame", 0);
    }
  }
};

}  // namespace
}  // namespace tolvo::codec

int main(int argc, char** argv) {
  return tolvo::bench::runWithTargets<tolvo::codec::Targets>(argc, argv);
}
