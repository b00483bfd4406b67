// The stream over a screen that knows what was drawn: frames updated only where something
// changed must equal frames made whole; a still screen is not captured at all; injected input
// gets its frame within a few milliseconds, never closer than one interval to the previous one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "stream/shared_screen.h"
#include "stream/stream.h"
#include "stream/stream_fakes.h"

namespace tolvo::stream {
namespace {

using namespace std::chrono_literals;
using codec::testing::Picture;
using platform::Rect;
using testing::PaintedScreen;

bool inside(const std::vector<codec::Rect>& list, int x, int y) {
  for (const auto& r : list) {
    if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) return true;
  }
  return false;
}

TEST(ChangeHints, PartialFramesEqualWholeOnesAndTheirChangesCoverEveryDifference) {
  auto screen = std::make_shared<PaintedScreen>(640, 400);
  SharedScreen shared(screen, 2);
  struct View {
    const char* name;
    Rect area;
    int w, h;
    SharedScreen::Viewer viewer;
    Frame buf;
  };
  View views[] = {
      {"copy", {0, 0, 640, 400}, 640, 400, SharedScreen::Viewer(shared), {}},
      {"scaled 2.5", {0, 0, 640, 400}, 256, 160, SharedScreen::Viewer(shared), {}},
      {"monitor part scaled 2", {100, 50, 400, 350}, 150, 150, SharedScreen::Viewer(shared), {}},
  };
  RowWorkers workers(2);
  unsigned seed = 11;
  auto rnd = [&](int n) { return int((seed = seed * 1103515245u + 12345u) >> 8) % n; };
  for (int step = 0; step < 80; ++step) {
    SCOPED_TRACE(step);
    // Now and then most of the desktop changes at once (a new picture, a scrolled page).
    if (step % 10 == 9) screen->paint({0, 0, 640, 380}, std::uint32_t(rnd(0xFFFFFF)));
    for (int k = rnd(3); k > 0; --k) {
      const int x = rnd(620), y = rnd(380);
      screen->paint({x, y, x + 1 + rnd(40), std::min(400, y + 1 + rnd(30))},
                    std::uint32_t(rnd(0xFFFFFF)));
    }
    for (View& v : views) {
      if (rnd(3) == 0) continue;  // not every stream captures every time
      SCOPED_TRACE(v.name);
      const std::vector<std::uint8_t> before(v.buf.data(),
                                             v.buf.data() + std::size_t(v.buf.width()) *
                                                                v.buf.height() * 4);
      std::optional<std::vector<codec::Rect>> changes;
      auto img = shared.captureInto(v.buf, v.area, v.w, v.h, &v.viewer, &changes);
      ASSERT_TRUE(img.has_value());

      const Picture src = screen->crop(v.area);
      Frame whole;
      scaleFrame(whole, platform::Image{src.width, src.height, {src.rgba.data(), src.rgba.size()}},
                 v.w, v.h, workers);
      ASSERT_EQ(v.buf.width(), whole.width());
      ASSERT_EQ(v.buf.height(), whole.height());
      ASSERT_EQ(std::memcmp(v.buf.data(), whole.data(), std::size_t(whole.width()) * whole.height() * 4), 0);
      if (!changes) continue;  // the first capture of a viewer: everything is new
      ASSERT_EQ(before.size(), std::size_t(whole.width()) * whole.height() * 4);
      for (int y = 0; y < whole.height(); ++y) {
        for (int x = 0; x < whole.width(); ++x) {
          const std::size_t at = (std::size_t(y) * whole.width() + x) * 4;
          if (std::memcmp(before.data() + at, whole.data() + at, 4) != 0) {
            ASSERT_TRUE(inside(*changes, x, y)) << x << "," << y;
          }
        }
      }
    }
  }
}

// A lone viewer at the capture's own size reads the screen's pixels without a copy, and holds
// every other capture off until it lets go; with a second viewer frames are copied again, and
// the first one's buffer, stale since it stopped being used, is refilled whole.
TEST(ChangeHints, LoneViewerReadsTheScreenItselfWhileOthersWait) {
  auto screen = std::make_shared<PaintedScreen>(320, 200);
  SharedScreen shared(screen, 2);
  const Rect all{0, 0, 320, 200};
  Frame buf;
  std::optional<std::vector<codec::Rect>> changes;
  auto a = std::make_unique<SharedScreen::Viewer>(shared);
  {
    SharedScreen::Lease lease;
    auto img = shared.captureInto(buf, all, 320, 200, a.get(), &changes, &lease);
    ASSERT_TRUE(img.has_value());
    EXPECT_TRUE(lease.held());
    EXPECT_EQ(img->pix.data(), screen->out.rgba.data());
    EXPECT_EQ(buf.width(), 0);  // nothing copied

    std::atomic<bool> joined{false};
    std::jthread other([&] {
      SharedScreen::Viewer b(shared);
      joined = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(joined.load());  // waits for the lease
    lease.release();
    other.join();
    EXPECT_TRUE(joined.load());
  }
  SharedScreen::Viewer b(shared);
  screen->paint({10, 10, 20, 20}, 0xFF0000);
  SharedScreen::Lease lease;
  auto img = shared.captureInto(buf, all, 320, 200, a.get(), &changes, &lease);
  ASSERT_TRUE(img.has_value());
  EXPECT_FALSE(lease.held());
  EXPECT_EQ(img->pix.data(), buf.data());
  EXPECT_EQ(std::memcmp(buf.data(), screen->desk.rgba.data(), screen->desk.rgba.size()), 0);
  ASSERT_TRUE(changes.has_value());  // the encoder may still rely on what changed
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ((*changes)[0].x, 10);
}

TEST(ChangeHints, StillScreenIsNotCapturedAndInjectedInputIsShownAtOnce) {
  auto screen = std::make_shared<PaintedScreen>(640, 400);
  auto clock = std::make_shared<testing::FakeClock>();
  StreamLinks links;
  links.screen = std::make_shared<SharedScreen>(screen, 2);
  links.clock = clock;
  PeerStream peer(std::move(links));
  testing::FakeSink sink;
  StreamLoop loop(peer, sink);

  clock->advance(loop.nextTick() - clock->now());
  ASSERT_TRUE(loop.step());
  ASSERT_EQ(screen->captures, 1);
  const auto firstFrameAt = clock->now();
  const std::size_t firstMessages = sink.sent.size();

  // A minute of a still screen: never captured, nothing sent; asked every tick for a second,
  // then every 100 ms.
  for (int i = 0; i < 1800; ++i) {
    clock->advance(loop.nextWake() - clock->now());
    ASSERT_TRUE(loop.step());
  }
  EXPECT_EQ(screen->captures, 1);
  EXPECT_EQ(sink.sent.size(), firstMessages);
  EXPECT_GE(screen->pendingCalls, 30 + 590);
  EXPECT_LE(screen->pendingCalls, 30 + 610);

  // Something draws by itself: it shows within 100 ms.
  screen->paint({100, 100, 120, 120}, 0x00FF00);
  const auto drawnAt = clock->now();
  while (screen->captures == 1) {
    clock->advance(loop.nextWake() - clock->now());
    ASSERT_TRUE(loop.step());
  }
  EXPECT_LE(clock->now() - drawnAt, 100ms);
  // Then the screen is asked on every tick again.
  const int asked = screen->pendingCalls;
  for (int i = 0; i < 10; ++i) {
    clock->advance(loop.nextWake() - clock->now());
    ASSERT_TRUE(loop.step());
  }
  EXPECT_EQ(screen->pendingCalls - asked, 10);
  const int captures = screen->captures;

  // A key goes in 10 ms after a tick; the program draws 3 ms later.
  clock->advance(10ms);
  const auto input = clock->now();
  loop.watch(input);
  ASSERT_TRUE(loop.step());  // nothing drawn yet
  EXPECT_EQ(screen->captures, captures);
  clock->advance(3ms);
  screen->paint({10, 10, 19, 26}, 0xFFFFFF);
  while (screen->captures == captures && clock->now() - input < 33ms) {
    clock->advance(loop.nextWake() - clock->now());
    ASSERT_TRUE(loop.step());
  }
  ASSERT_EQ(screen->captures, captures + 1);
  const auto shownAt = clock->now();
  EXPECT_LE(shownAt - input, 5ms);
  EXPECT_EQ(sink.sent.back().type, codec::kMsgFrameEnd);
  EXPECT_GT(shownAt - firstFrameAt, 33ms);

  // The release draws again at once: that frame waits until one interval after the last.
  clock->advance(4ms);
  loop.watch(clock->now());
  screen->paint({10, 10, 19, 26}, 0x000000);
  while (screen->captures == captures + 1) {
    clock->advance(loop.nextWake() - clock->now());
    ASSERT_TRUE(loop.step());
  }
  EXPECT_GE(clock->now() - shownAt, 33ms);
  EXPECT_LE(clock->now() - shownAt, 36ms);
}

}  // namespace
}  // namespace tolvo::stream
