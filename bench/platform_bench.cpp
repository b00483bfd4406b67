// Screen capture and pixel conversion on a private Xvfb: cmake --preset linux-bench, then
// build/linux-bench/src/platform/tolvo-platform-bench.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/image.h"
#include "platform/x11.h"
#include "platform/xvfb_env_test.h"

namespace tolvo::platform {
namespace {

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
