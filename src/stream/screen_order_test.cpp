// A screen that hands over its pixels in its own order (B, G, R, x, as an X server keeps them)
// gives every viewer byte for byte the messages the same pictures give in RGBA: read in place,
// copied, scaled, in every format, alone and shared.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stream/stream.h"
#include "stream/stream_fakes.h"

namespace tolvo::stream {
namespace {

using namespace std::chrono_literals;
using testing::PaintedScreen;
using Rect = platform::Rect;

// Not a whole number of tiles either way: the edge tiles are narrower and shorter.
constexpr int kW = 300;
constexpr int kH = 180;

using Paint = std::function<void(PaintedScreen&, int step)>;

struct OrderCase {
  const char* name;
  Paint paint;
  std::vector<int> views;  // one view width per viewer
  std::vector<std::string> formats = {};
  bool hints = true;
};

void noise(PaintedScreen& s, std::uint32_t seed, const Rect& r) {
  codec::testing::fillNoise(s.desk, seed, r.x0, r.y0, r.width(), r.height());
  s.drawn.push_back(r);
}

// A pointer-sized sprite in colours whose red and blue differ, over whatever is below.
void cursor(PaintedScreen& s, int k) {
  const int x = (37 * k) % (kW - 16), y = (23 * k) % (kH - 16);
  s.paint({x, y, x + 12, y + 16}, 0x1060F0);
  s.paint({x + 2, y + 2, x + 6, y + 8}, 0xF0A020);
}

// Every row up by 8 pixels, a new line at the bottom: what a scrolled text looks like.
void scroll(PaintedScreen& s, int k) {
  auto& d = s.desk;
  std::memmove(d.at(0, 0), d.at(0, 8), std::size_t(kW) * (kH - 8) * 4);
  d.fill(0, kH - 8, kW, 8, 0xF8F8F8);
  d.fill(4 + k, kH - 7, 40 + 3 * k, 5, 0x102030);
  s.drawn.assign(1, Rect{0, 0, kW, kH});
}

std::vector<std::vector<std::vector<std::uint8_t>>> play(const OrderCase& c, bool bgrx) {
  auto clock = std::make_shared<testing::FakeClock>();
  clock->advance(33ms - clock->now().time_since_epoch() % 33ms);  // start on a beat
  auto screen = std::make_shared<PaintedScreen>(kW, kH);
  screen->hints = c.hints;
  screen->bgrx = bgrx;
  screen->desk = codec::testing::desktop(kW, kH);
  noise(*screen, 99, {200, 100, 300, 180});
  screen->drawn.assign(1, Rect{0, 0, kW, kH});
  auto shared = std::make_shared<SharedScreen>(screen, 2);
  struct Viewer {
    std::unique_ptr<PeerStream> peer;
    testing::FakeSink sink;
    std::unique_ptr<StreamLoop> loop;
  };
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (int viewW : c.views) {
    auto v = std::make_unique<Viewer>();
    v->sink.keepBytes = true;
    StreamLinks links;
    links.screen = shared;
    links.clock = clock;
    v->peer = std::make_unique<PeerStream>(std::move(links));
    v->peer->setView(viewW, viewW * kH / kW);
    if (!c.formats.empty()) v->peer->askFormats(c.formats);
    v->loop = std::make_unique<StreamLoop>(*v->peer, v->sink);
    viewers.push_back(std::move(v));
  }
  for (int step = 0; step < 16; ++step) {
    if (step > 0) c.paint(*screen, step);
    clock->advance(33ms);
    for (auto& v : viewers) EXPECT_TRUE(v->loop->step());
  }
  std::vector<std::vector<std::vector<std::uint8_t>>> out;
  for (auto& v : viewers) {
    out.emplace_back();
    for (const auto& m : v->sink.sent) out.back().push_back(m.bytes);
  }
  return out;
}

TEST(ScreenOrder, ServersOwnOrderGivesTheSameMessagesAsRgba) {
  auto photos = [](PaintedScreen& s, int k) { noise(s, std::uint32_t(k), {0, 0, kW, kH}); };
  auto typing = [](PaintedScreen& s, int k) {
    s.paint({20 + 9 * k, 60, 26 + 9 * k, 70}, k % 2 ? 0x202080 : 0x804040);
  };
  auto mixed = [](PaintedScreen& s, int k) {
    if (k % 4 == 0) noise(s, std::uint32_t(k), {0, 64, kW, 128});
    s.paint({8 * k, 10, 8 * k + 5, 20}, 0x3010C0);
    cursor(s, k);
  };
  const OrderCase cases[] = {
      {"photos", photos, {kW}},
      {"photos, scaled", photos, {kW / 2}},
      {"typing", typing, {kW}},
      {"typing, scaled", typing, {kW * 4 / 5}},
      {"text, photo and cursor", mixed, {kW}},
      {"text, photo and cursor, scaled", mixed, {kW / 2}},
      {"text, photo and cursor, no change hints", mixed, {kW}, {}, false},
      {"text, photo and cursor, deflated runs and moves", mixed, {kW}, {"deflate", "copy"}},
      {"text, photo and cursor, deflated runs", mixed, {kW}, {"deflate"}},
      {"photos, deflated runs and moves", photos, {kW}, {"deflate", "copy"}},
      {"scrolling text with moves", scroll, {kW}, {"copy"}},
      {"scrolling text with moves, scaled", scroll, {kW / 2}, {"copy"}},
      {"two viewers sharing", mixed, {kW, kW}},
      {"two viewers, one scaled", mixed, {kW, kW / 2}},
      {"two viewers, deflated runs, no change hints", photos, {kW, kW}, {"deflate"}, false},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rgba = play(c, false);
    const auto bgrx = play(c, true);
    ASSERT_EQ(rgba.size(), c.views.size());
    ASSERT_EQ(bgrx.size(), rgba.size());
    for (std::size_t v = 0; v < rgba.size(); ++v) {
      SCOPED_TRACE(v);
      EXPECT_GE(rgba[v].size(), 4u);  // a Size message and frames
      ASSERT_EQ(bgrx[v].size(), rgba[v].size());
      for (std::size_t i = 0; i < rgba[v].size(); ++i) {
        ASSERT_TRUE(bgrx[v][i] == rgba[v][i]) << "message " << i << " of type "
                                              << int(rgba[v][i].empty() ? 0 : rgba[v][i][0]);
      }
    }
  }
}

}  // namespace
}  // namespace tolvo::stream
