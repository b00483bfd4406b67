// Several viewers of one screen share its captures and encoded runs, and each still gets byte
// for byte the messages it would get if it watched alone: whatever the screen does, whether the
// screen knows what changed, whichever formats and pacing each viewer has, whenever it joins.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stream/stream.h"
#include "stream/stream_fakes.h"

namespace tolvo::stream {
namespace {

using namespace std::chrono_literals;
using platform::Rect;
using testing::PaintedScreen;

constexpr int kW = 320;
constexpr int kH = 192;

struct ViewerSetup {
  int viewW = kW;  // the viewer's size (the height follows the screen's shape)
  bool deflate = false;
  bool paced = false;  // acknowledges, now and then, the frames it got
  int joins = 0;       // the step at which it starts watching
  bool copy = false;   // asks for Copy messages
};

struct Case {
  const char* name;
  std::function<void(PaintedScreen&, int step)> paint;
  ViewerSetup a, b;
  bool hints = true;
  bool shares = true;  // the second viewer takes runs from the first
};

void noise(PaintedScreen& s, std::uint32_t seed, const Rect& r) {
  codec::testing::fillNoise(s.desk, seed, r.x0, r.y0, r.width(), r.height());
  s.drawn.push_back(r);
}

// A desktop with text-like strokes on a plain background and a photo-like block.
void desktop(PaintedScreen& s) {
  s.desk = codec::testing::desktop(kW, kH);
  noise(s, 99, {200, 100, 300, 180});
  s.drawn.assign(1, Rect{0, 0, kW, kH});
}

struct Played {
  std::vector<std::vector<std::vector<std::uint8_t>>> messages;  // per viewer
  std::uint64_t shared = 0;                                      // runs taken, not encoded
  std::size_t keptAfter = 0;  // runs kept once only the first viewer is left
};

// Plays 16 steps of `c` to the viewers `who` (0 for a, 1 for b), all on one screen.
Played play(const Case& c, const std::vector<int>& who) {
  auto clock = std::make_shared<testing::FakeClock>();
  clock->advance(33ms - clock->now().time_since_epoch() % 33ms);  // start on a beat
  auto screen = std::make_shared<PaintedScreen>(kW, kH);
  screen->hints = c.hints;
  desktop(*screen);
  auto shared = std::make_shared<SharedScreen>(screen, 2);
  struct Viewer {
    ViewerSetup setup;
    std::unique_ptr<PeerStream> peer;
    testing::FakeSink sink;
    std::unique_ptr<StreamLoop> loop;
  };
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (int w : who) {
    auto v = std::make_unique<Viewer>();
    v->setup = w == 0 ? c.a : c.b;
    v->sink.keepBytes = true;
    viewers.push_back(std::move(v));
  }
  for (int step = 0; step < 16; ++step) {
    for (auto& v : viewers) {
      if (v->setup.joins != step) continue;
      StreamLinks links;
      links.screen = shared;
      links.clock = clock;
      v->peer = std::make_unique<PeerStream>(std::move(links));
      v->peer->setView(v->setup.viewW, v->setup.viewW * kH / kW);
      std::vector<std::string> formats;
      if (v->setup.deflate) formats.push_back("deflate");
      if (v->setup.copy) formats.push_back("copy");
      if (!formats.empty()) v->peer->askFormats(formats);
      v->loop = std::make_unique<StreamLoop>(*v->peer, v->sink);
    }
    if (step > 0) c.paint(*screen, step);
    clock->advance(33ms);
    for (auto& v : viewers) {
      if (!v->loop) continue;
      EXPECT_TRUE(v->loop->step());
      if (v->setup.paced && step % 3 == 0) {
        v->peer->acknowledge(v->sink.count(codec::kMsgFrameEnd) - 1);
      }
    }
  }
  Played out;
  for (auto& v : viewers) {
    out.messages.emplace_back();
    for (const auto& m : v->sink.sent) out.messages.back().push_back(m.bytes);
  }
  out.shared = shared->runs().hits();
  for (std::size_t i = 1; i < viewers.size(); ++i) viewers[i]->loop.reset();
  out.keptAfter = shared->runs().runs();
  return out;
}

TEST(SharedEncoding, EachViewerGetsWhatItWouldAloneAndTheSecondEncodesLittle) {
  auto still = [](PaintedScreen&, int) {};
  auto typing = [](PaintedScreen& s, int k) {
    s.paint({20 + 9 * k, 60, 26 + 9 * k, 70}, k % 2 ? 0x202020 : 0x404040);
  };
  auto photos = [](PaintedScreen& s, int k) { noise(s, std::uint32_t(k), {0, 0, kW, kH}); };
  auto mixed = [](PaintedScreen& s, int k) {
    if (k % 4 == 0) noise(s, std::uint32_t(k), {0, 64, kW, 128});
    s.paint({8 * k, 10, 8 * k + 5, 20}, 0x000000);
  };
  const ViewerSetup plain;
  const ViewerSetup deflate{kW, true};
  const ViewerSetup paced{kW, false, true};
  const ViewerSetup late{kW, false, false, 9};
  const ViewerSetup half{kW / 2};
  const ViewerSetup moves{kW, true, false, 0, true};
  // The whole desktop moves up 4 rows a step, a new stroke coming in at the bottom.
  auto scroll = [](PaintedScreen& s, int k) {
    std::memmove(s.desk.at(0, 0), s.desk.at(0, 4), std::size_t(kW) * 4 * (kH - 4));
    s.desk.fill(0, kH - 4, kW, 4, 0xF0F0F0);
    s.desk.fill(10 + 7 * k, kH - 3, 5, 2, 0x202020);
    s.drawn.push_back(Rect{0, 0, kW, kH});
  };
  const Case cases[] = {
      {"still desktop", still, plain, plain},
      {"typing", typing, plain, plain},
      {"a new photo every step", photos, plain, plain},
      {"photos, no change hints", photos, plain, plain, false},
      {"typing and photos", mixed, plain, plain},
      {"typing and photos, no change hints", mixed, plain, plain, false},
      {"second viewer scaled", mixed, plain, half, true, false},
      {"both scaled", photos, half, half},
      {"different view sizes never share", photos, plain, half, true, false},
      {"second viewer with deflated runs", mixed, plain, deflate},
      {"second viewer acknowledging", photos, plain, paced},
      // The first one skips ticks: the other must not take its older captures.
      {"first viewer acknowledging", photos, paced, plain},
      {"first viewer acknowledging, no change hints", mixed, paced, plain, false},
      {"second viewer joining late", mixed, plain, late},
      {"second viewer joining late, no change hints", photos, plain, late, false},
      // The hashes that find moves are shared too: both find the same ones.
      {"scrolling, both finding moves", scroll, moves, moves},
      {"scrolling, both finding moves, no change hints", scroll, moves, moves, false},
      {"scrolling, the second finding moves", scroll, plain, moves},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Played aAlone = play(c, {0});
    const Played bAlone = play(c, {1});
    const Played both = play(c, {0, 1});
    ASSERT_EQ(both.messages.size(), 2u);
    EXPECT_GE(aAlone.messages[0].size(), 2u);  // a Size message and a first frame at least
    EXPECT_TRUE(both.messages[0] == aAlone.messages[0]);
    EXPECT_TRUE(both.messages[1] == bAlone.messages[0]);
    EXPECT_EQ(aAlone.shared, 0u);  // one viewer alone keeps nothing
    EXPECT_EQ(aAlone.keptAfter, 0u);
    EXPECT_EQ(both.keptAfter, 0u);  // nor once the other has gone
    if (c.shares) {
      EXPECT_GT(both.shared, 0u);
    } else {
      EXPECT_EQ(both.shared, 0u);
    }
  }
}

// Two streams on threads of their own, ticking together on the real clock while the screen
// changes under them: each gets whole, decodable frames in order, and most runs are encoded
// once.
TEST(SharedEncoding, ViewersOnTheirOwnThreadsShareRuns) {
  // At the screen's size they read its pixels in turn; scaled, the second reads the first's.
  for (const int viewW : {kW, kW / 2}) {
    SCOPED_TRACE(viewW);
    auto screen = std::make_shared<PaintedScreen>(kW, kH);
    screen->hints = false;
    desktop(*screen);
    std::mutex deskMu;  // the test paints while the streams capture
    struct GuardedScreen final : platform::Screen {
      std::shared_ptr<PaintedScreen> s;
      std::mutex* mu;
      base::Result<platform::Image> capture(const Rect& r) override {
        std::lock_guard lock(*mu);
        return s->capture(r);
      }
      std::vector<platform::Monitor> monitors() override { return s->monitors(); }
    };
    auto guarded = std::make_shared<GuardedScreen>();
    guarded->s = screen;
    guarded->mu = &deskMu;
    auto shared = std::make_shared<SharedScreen>(guarded, 2);
    struct Viewer {
      std::unique_ptr<PeerStream> peer;
      testing::FakeSink sink;
      std::jthread thread;
    };
    std::stop_source stop;
    Viewer views[2];
    for (Viewer& v : views) {
      v.sink.keepBytes = true;
      StreamLinks links;
      links.screen = shared;
      v.peer = std::make_unique<PeerStream>(std::move(links));
      v.peer->setView(viewW, viewW * kH / kW);
    }
    for (Viewer& v : views) {
      v.thread = std::jthread([&v, &stop] { v.peer->run(v.sink, stop.get_token()); });
    }
    for (int k = 0; k < 25; ++k) {
      {
        std::lock_guard lock(deskMu);
        codec::testing::fillNoise(screen->desk, std::uint32_t(k + 1), 0, 0, kW, kH);
      }
      std::this_thread::sleep_for(20ms);
    }
    stop.request_stop();
    for (Viewer& v : views) v.thread.join();
    for (const Viewer& v : views) {
      ASSERT_FALSE(v.sink.sent.empty());
      EXPECT_EQ(v.sink.sent.front().type, codec::kMsgSize);
      EXPECT_GE(v.sink.count(codec::kMsgFrameEnd), 5);
      // Frames of runs, each closed by the next sequence number; every run a whole picture.
      std::uint32_t seq = 0;
      int runs = 0;
      for (std::size_t i = 1; i < v.sink.sent.size(); ++i) {
        const auto& m = v.sink.sent[i].bytes;
        ASSERT_GE(m.size(), 5u);
        if (m[0] == codec::kMsgFrameEnd) {
          EXPECT_GT(runs, 0);
          EXPECT_EQ(std::uint32_t(m[1] | m[2] << 8 | m[3] << 16 | m[4] << 24), ++seq);
          runs = 0;
          continue;
        }
        ASSERT_TRUE(m[0] == codec::kMsgJpegRun || m[0] == codec::kMsgPngRun) << int(m[0]);
        ASSERT_GE(m.size(), codec::kRunHeader + 4);
        if (m[0] == codec::kMsgJpegRun) {
          EXPECT_TRUE(m[9] == 0xFF && m[10] == 0xD8 && m[m.size() - 2] == 0xFF && m.back() == 0xD9);
        } else {
          EXPECT_TRUE(m[9] == 0x89 && m[10] == 'P');
        }
        ++runs;
      }
    }
    // About three runs a frame and a frame every 33 ms; a loaded machine that delays one stream
    // past the other's tick makes it capture on its own, which only costs sharing.
    EXPECT_GE(shared->runs().hits(), 5u);
  }
}

}  // namespace
}  // namespace tolvo::stream
