// The shared clipboard's cost for a text of a million code points: cut into "clip" messages and
// put back together, and one copy through the X CLIPBOARD selection of a private Xvfb between
// two clients (the agent's reader converts the selection, INCR included).
#include <benchmark/benchmark.h>

#include "base/json.h"
#include "clip/clip_share.h"
#include "clip/clipboard.h"
#include "platform/xvfb_env_test.h"

namespace tolvo::clip {
namespace {

std::string millionText() {
  std::string unit = "añ\xF0\x9F\x98\x80\n";
  for (int i = 0; i < 16; ++i) unit += "tolvo ";
  std::string out;
  for (int i = 0; i < 10000; ++i) out += unit;  // 100 code points each
  return out;
}

void BM_PartsOutAndIn(benchmark::State& state) {
  const std::string text = millionText();
  ClipState st;
  for (auto _ : state) {
    ClipIn in;
    std::optional<std::string> whole;
    for (const auto& m : clipMessages(st, text)) {
      // Through the wire form, as the peer sends and the other side parses it.
      auto j = base::Json::parse(m.dump());
      whole = in.add(j["id"], j["part"], j["of"], j["text"].get<std::string>());
    }
    if (!whole || *whole != text) state.SkipWithError("the text did not come back whole");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PartsOutAndIn)->Unit(benchmark::kMillisecond);

void BM_X11CopyAndPaste(benchmark::State& state) {
  auto& x = platform::testenv::Xvfb::get();
  auto a = makeX11Clipboard(x.display(), 0, nullptr);
  auto b = makeX11Clipboard(x.display(), 0, nullptr);
  if (!x.ok() || !a || !b) return state.SkipWithError("no X display");
  const std::string text = millionText();
  for (auto _ : state) {
    if (!(*a)->setText(text)) return state.SkipWithError("the write failed");
    auto got = (*b)->text();
    if (!got || *got != text) return state.SkipWithError("the text did not arrive whole");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_X11CopyAndPaste)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvo::clip

BENCHMARK_MAIN();
