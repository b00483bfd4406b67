// Screen stream benchmarks. The scaler is measured against the cheapest thing that could do its
// job: reading the 3840 × 2160 source once (the paired benchmarks alternate the two in one loop,
// so both see the same load on a shared machine). The stream tick counts heap allocations with
// the replaced operator new: a tick of an unchanged size must allocate nothing. BM_Viewers
// puts 1, 2 and 4 viewers on one screen playing a slideshow or typing and reports what each
// viewer beyond the first costs, as a share of one viewer alone.
//   cmake --preset linux-bench && cmake --build --preset linux-bench -j 4
//   build/linux-bench/bench/tolvo-stream-bench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "stream/frame.h"
#include "stream/stream.h"
#include "stream/stream_fakes.h"
#include "codec/alloc_counter.h"
#include "codec/test_images.h"
#include "platform/image.h"
#include "target_reporter.h"

namespace tolvo::stream {
namespace {

using codec::testing::Picture;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSrcW = 3840;
constexpr int kSrcH = 2160;

const Picture& source() {
  static const Picture p = [] {
    Picture pic(kSrcW, kSrcH);
    codec::testing::fillNoise(pic, 42);
    return pic;
  }();
  return p;
}
platform::Image imageOf(const Picture& p) {
  return {p.width, p.height, {p.rgba.data(), p.rgba.size()}};
}

// Reads every byte of the source once, eight at a time.
std::uint64_t readOnce(const Picture& p) {
  const std::uint8_t* d = p.rgba.data();
  const std::size_t n = p.rgba.size() / 8;
  std::uint64_t a = 0, b = 0, c = 0, e = 0;
  for (std::size_t i = 0; i + 4 <= n; i += 4) {
    std::uint64_t v[4];
    std::memcpy(v, d + i * 8, 32);
    a += v[0];
    b += v[1];
    c += v[2];
    e += v[3];
  }
  return a ^ b ^ c ^ e;
}

template <typename Base, typename Subject>
void paired(benchmark::State& state, Base&& base, Subject&& subject) {
  Clock::duration tb{}, ts{};
  bool baseFirst = true;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    baseFirst ? base() : subject();
    const auto t1 = Clock::now();
    baseFirst ? subject() : base();
    const auto t2 = Clock::now();
    tb += baseFirst ? t1 - t0 : t2 - t1;
    ts += baseFirst ? t2 - t1 : t1 - t0;
    baseFirst = !baseFirst;
  }
  const double n = double(state.iterations());
  state.counters["base_ms"] = std::chrono::duration<double, std::milli>(tb).count() / n;
  state.counters["subject_ms"] = std::chrono::duration<double, std::milli>(ts).count() / n;
  state.counters["ratio"] = double(ts.count()) / double(tb.count());
}

// scaleFrame 3840 × 2160 → 1280 × 720 against one read of the source on one thread.
void BM_ScaleVsReadOnce(benchmark::State& state) {
  RowWorkers workers(int(state.range(0)));
  Frame dst;
  const Picture& src = source();
  scaleFrame(dst, imageOf(src), 1280, 720, workers);
  long news = 0;
  paired(
      state, [&] { benchmark::DoNotOptimize(readOnce(src)); },
      [&] {
        codec::testing::startCountingAllocations();
        scaleFrame(dst, imageOf(src), 1280, 720, workers);
        news += codec::testing::stopCountingAllocations();
        benchmark::DoNotOptimize(dst.data());
      });
  state.counters["new/frame"] = double(news) / double(state.iterations());
  state.counters["workers"] = workers.size();
}
BENCHMARK(BM_ScaleVsReadOnce)->ArgName("workers")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The "screen" channel of the benchmark: counts, keeps nothing.
class CountingSink final : public FrameSink {
 public:
  std::int64_t bytes = 0;
  bool open() const override { return true; }
  std::uint64_t bufferedAmount() const override { return 0; }
  base::Status send(std::span<const std::uint8_t> m) override {
    bytes += std::int64_t(m.size());
    return base::ok();
  }
};

// A desktop picture in which one 64 × 64 block changes per capture (a typing user).
class TypingScreen final : public platform::Screen {
 public:
  TypingScreen(int w, int h) : pic_(w, h, 0xF0F0F0) {}
  base::Result<platform::Image> capture(const platform::Rect&) override {
    const int cols = pic_.width / 64;
    const int t = n_++ % (cols * 4);
    codec::testing::fillNoise(pic_, std::uint32_t(n_), (t % cols) * 64, (t / cols) * 64, 64, 64);
    return imageOf(pic_);
  }
  std::vector<platform::Monitor> monitors() override {
    return {{0, 0, pic_.width, pic_.height, true}};
  }

 private:
  Picture pic_;
  int n_ = 0;
};

// One stream tick: capture 3840 × 2160, scale to the 1280 × 720 viewer, encode the changed tile
// and send it. Counts the ticks that touched the heap.
void BM_StreamTick(benchmark::State& state) {
  auto clock = std::make_shared<testing::FakeClock>();
  StreamLinks links;
  links.screen = std::make_shared<SharedScreen>(std::make_shared<TypingScreen>(kSrcW, kSrcH));
  links.sendJSON = [](const base::Json&) {};
  links.hasInput = [] { return true; };
  links.clock = clock;
  PeerStream peer(std::move(links));
  peer.setView(1280, 720);
  CountingSink sink;
  StreamLoop loop(peer, sink);
  for (int i = 0; i < 3; ++i) {  // warm-up: first frame, buffers, workers
    clock->advance(loop.nextTick() - clock->now());
    loop.tick();
  }
  long news = 0, ticksAllocating = 0;
  for (auto _ : state) {
    clock->advance(loop.nextTick() - clock->now());
    codec::testing::startCountingAllocations();
    const bool ok = loop.tick();
    const long n = codec::testing::stopCountingAllocations();
    news += n;
    ticksAllocating += n > 0;
    if (!ok) state.SkipWithError("stream ended");
  }
  const double iters = double(state.iterations());
  state.counters["new/frame"] = double(news) / iters;
  state.counters["allocating ticks"] = double(ticksAllocating);
  state.counters["ticks"] = iters;
  // Once every 2 s the stream re-reads the monitor list and builds its report; no other tick may
  // touch the heap, so this is 2 at most.
  const double twoSecondStretches = std::chrono::duration<double>(clock->elapsed()).count() / 2.0;
  state.counters["allocating ticks per 2 s"] = double(ticksAllocating) / twoSecondStretches;
  state.counters["bytes/frame"] = double(sink.bytes) / iters;
}
BENCHMARK(BM_StreamTick)->Unit(benchmark::kMillisecond);

// A 1920 × 1080 photo slideshow as an X server hands it over: B, G, R, x, a new picture every
// capture. Converted (`convert`) the way a capture in RGBA does it, or left in the server's
// order for the stream.
class SlideScreen final : public platform::Screen {
 public:
  explicit SlideScreen(bool convert) : convert_(convert) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
      Picture p = codec::testing::photo(1920, 1080, seed);
      for (std::size_t i = 0; i < p.rgba.size(); i += 4) {
        std::swap(p.rgba[i], p.rgba[i + 2]);
        p.rgba[i + 3] = 0;
      }
      slides_.push_back(std::move(p));
    }
    pix_.resize(slides_[0].rgba.size());
  }
  base::Result<platform::Image> capture(const platform::Rect& area) override {
    convert_ = true;
    return captureAnyOrder(area);
  }
  base::Result<platform::Image> captureAnyOrder(const platform::Rect&) override {
    // The server's copy into the shared segment, then the conversion in place, as X captures.
    const Picture& p = slides_[n_++ % slides_.size()];
    std::memcpy(pix_.data(), p.rgba.data(), pix_.size());
    if (convert_) conv_.convert(pix_.data(), pix_.data(), pix_.size() / 4);
    return platform::Image{p.width, p.height, {pix_.data(), pix_.size()}, !convert_};
  }
  std::vector<platform::Monitor> monitors() override { return {{0, 0, 1920, 1080, true}}; }

 private:
  bool convert_;
  std::vector<Picture> slides_;
  std::vector<std::uint8_t> pix_;
  platform::BgrxConverter conv_;
  std::size_t n_ = 0;
};

// One tick of the slideshow at the screen's size, with the formats the technician page asks
// for: CPU of every thread per frame, with the capture converting (0) or the encoder reading
// the server's order (1).
void BM_SlideshowTick(benchmark::State& state) {
  auto clock = std::make_shared<testing::FakeClock>();
  StreamLinks links;
  links.screen = std::make_shared<SharedScreen>(std::make_shared<SlideScreen>(state.range(0) == 0));
  links.sendJSON = [](const base::Json&) {};
  links.hasInput = [] { return true; };
  links.clock = clock;
  PeerStream peer(std::move(links));
  peer.setView(1920, 1080);
  peer.askFormats({"deflate", "copy"});
  CountingSink sink;
  StreamLoop loop(peer, sink);
  for (int i = 0; i < 3; ++i) {
    clock->advance(loop.nextTick() - clock->now());
    loop.tick();
  }
  const std::int64_t before = sink.bytes;
  for (auto _ : state) {
    clock->advance(loop.nextTick() - clock->now());
    if (!loop.tick()) state.SkipWithError("stream ended");
  }
  state.counters["bytes/frame"] = double(sink.bytes - before) / double(state.iterations());
}
BENCHMARK(BM_SlideshowTick)
    ->ArgName("serverOrder")
    ->Arg(0)
    ->Arg(1)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// A desktop that plays a workload and knows what it drew, like the X11 screen with damage
// tracking: a capture copies what changed since the previous one into the screen's own buffer
// (as the X server's shared segment is refilled) and reports those areas.
class PlayedScreen final : public platform::Screen, public platform::ChangeHints {
 public:
  enum Workload { kSlideshow, kTyping };
  PlayedScreen(Workload w, int width, int height) : work_(w) {
    desk_ = work_ == kSlideshow ? photos()[0] : codec::testing::desktop(width, height);
  }
  // The workload's next picture: a new photo, or one typed character.
  void next() {
    ++n_;
    if (work_ == kSlideshow) {
      drawn_.push_back({0, 0, desk_.width, desk_.height});
      picture_ = &photos()[std::size_t(n_) % photos().size()];
      return;
    }
    const int x = 20 + (n_ % 150) * 9, y = 60 + (n_ / 150 % 40) * 20;
    desk_.fill(x, y, 6, 10, n_ % 2 ? 0x202020 : 0xF3F3F3);
    drawn_.push_back({x, y, x + 6, y + 10});
  }
  base::Result<platform::Image> capture(const platform::Rect& area) override {
    const codec::testing::Picture& src = picture_ ? *picture_ : desk_;
    if (out_.width != area.width() || out_.height != area.height()) {
      out_ = codec::testing::Picture(area.width(), area.height());
      drawn_.assign(1, area);
      last_.reset();
    } else {
      last_ = drawn_;
    }
    for (const platform::Rect& d : drawn_) {
      const platform::Rect r = d.intersect(area);
      for (int y = r.y0; y < r.y1; ++y) {
        std::memcpy(out_.at(r.x0 - area.x0, y - area.y0), src.at(r.x0, y),
                    std::size_t(r.width()) * 4);
      }
    }
    drawn_.clear();
    return imageOf(out_);
  }
  std::vector<platform::Monitor> monitors() override {
    return {{0, 0, desk_.width, desk_.height, true}};
  }
  ChangeHints* changeHints() override { return this; }
  std::optional<std::vector<platform::Rect>> lastChanges() override { return last_; }
  std::optional<bool> pending() override { return !drawn_.empty(); }

 private:
  // Six 1920 × 1080 photos, made once.
  static const std::vector<codec::testing::Picture>& photos() {
    static const std::vector<codec::testing::Picture> all = [] {
      std::vector<codec::testing::Picture> v;
      for (std::uint32_t i = 0; i < 6; ++i) v.push_back(codec::testing::photo(1920, 1080, i + 1));
      return v;
    }();
    return all;
  }
  Workload work_;
  codec::testing::Picture desk_;
  const codec::testing::Picture* picture_ = nullptr;
  codec::testing::Picture out_;
  std::vector<platform::Rect> drawn_;
  std::optional<std::vector<platform::Rect>> last_;
  int n_ = 0;
};

double processCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Several technicians watching one screen at the same view size: each round the workload draws
// its next picture and every viewer's stream ticks once. CPU of the whole process per round
// (the encoders' workers included); "extra viewer" is what each viewer beyond the first adds,
// as a share of what one viewer alone costs (measured in the same run).
void BM_Viewers(benchmark::State& state) {
  const int viewers = int(state.range(0));
  const auto work = PlayedScreen::Workload(state.range(1));
  const int viewW = int(state.range(2)), viewH = viewW * 9 / 16;
  auto run = [&](int n, int rounds, std::int64_t* bytes) {
    auto clock = std::make_shared<testing::FakeClock>();
    auto played = std::make_shared<PlayedScreen>(work, 1920, 1080);
    auto shared = std::make_shared<SharedScreen>(played);
    std::vector<std::unique_ptr<PeerStream>> peers;
    std::vector<std::unique_ptr<CountingSink>> sinks;
    std::vector<std::unique_ptr<StreamLoop>> loops;
    for (int i = 0; i < n; ++i) {
      StreamLinks links;
      links.screen = shared;
      links.clock = clock;
      peers.push_back(std::make_unique<PeerStream>(std::move(links)));
      peers.back()->setView(viewW, viewH);
      sinks.push_back(std::make_unique<CountingSink>());
    }
    for (int i = 0; i < n; ++i) loops.push_back(std::make_unique<StreamLoop>(*peers[i], *sinks[i]));
    auto round = [&] {
      played->next();
      clock->advance(33ms);
      for (auto& l : loops) {
        if (!l->step()) state.SkipWithError("stream ended");
      }
    };
    for (int i = 0; i < 4; ++i) round();  // first frames, buffers, workers
    for (auto& s : sinks) s->bytes = 0;
    const double t0 = processCpuMs();
    for (int i = 0; i < rounds; ++i) round();
    if (bytes) *bytes = sinks.back()->bytes / rounds;
    if (n > 1) state.counters["shared runs/round"] = double(shared->runs().hits()) / (rounds + 4);
    return (processCpuMs() - t0) / rounds;
  };
  const int rounds = work == PlayedScreen::kSlideshow ? 60 : 300;
  double one = 0, all = 0;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    one += run(1, rounds, nullptr);
    all += run(viewers, rounds, &bytes);
  }
  const double iters = double(state.iterations());
  state.counters["one viewer cpu ms/round"] = one / iters;
  state.counters["cpu ms/round"] = all / iters;
  state.counters["bytes/viewer/round"] = double(bytes);
  if (viewers > 1) state.counters["extra viewer"] = (all - one) / (viewers - 1) / one;
}
BENCHMARK(BM_Viewers)
    ->ArgNames({"viewers", "work", "view"})
    ->ArgsProduct({{1, 2, 4}, {PlayedScreen::kSlideshow, PlayedScreen::kTyping}, {1920, 1280}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

class Targets final : public bench::TargetReporter {
 protected:
  void targets() override {
    counter("scale 3840x2160->1280x720, 1 worker / read source once",
            "BM_ScaleVsReadOnce/workers:1", "ratio", 3.0);
    counter("scale 3840x2160->1280x720, default workers / read once",
            "BM_ScaleVsReadOnce/workers:0", "ratio", 3.0);
    counter("scaleFrame heap allocations per frame", "BM_ScaleVsReadOnce/workers:0", "new/frame",
            0);
    counter("stream ticks touching the heap per 2 s (list + report)", "BM_StreamTick",
            "allocating ticks per 2 s", 2.0);
  }
};

}  // namespace
}  // namespace tolvo::stream

int main(int argc, char** argv) {
  return tolvo::bench::runWithTargets<tolvo::stream::Targets>(argc, argv);
}
