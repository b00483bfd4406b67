// The shared run cache: bounded by pictures and bytes, one encoder per run while others wait,
// and a failed encoding sends the others to encode it themselves.
#include "codec/run_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tolvo::codec {
namespace {

using namespace std::chrono_literals;

RunCache::Key keyOf(std::uint64_t frame, int x) {
  return RunCache::Key{frame, Rect{x, 0, 64, 64}, 2, 80};
}

std::vector<std::uint8_t> message(std::size_t n, std::uint8_t v) {
  return std::vector<std::uint8_t>(n, v);
}

TEST(RunCache, KeepsOnlyTheLatestPicturesAndStaysWithinItsBytes) {
  RunCache cache(2, 10000);
  RunCache::Claim claim;
  for (std::uint64_t f = 1; f <= 5; ++f) {
    for (int x = 0; x < 4; ++x) {
      ASSERT_EQ(cache.take(keyOf(f, x), claim), nullptr);
      ASSERT_TRUE(claim);
      cache.publish(claim, message(1000, std::uint8_t(f)));
      EXPECT_LE(cache.bytes(), 10000u);
    }
  }
  EXPECT_EQ(cache.runs(), 8u);  // pictures 4 and 5
  EXPECT_EQ(cache.bytes(), 8000u);
  // An older picture's runs are gone: whoever asks makes them again.
  EXPECT_EQ(cache.take(keyOf(1, 0), claim), nullptr);
  EXPECT_TRUE(claim);
  claim = RunCache::Claim();
  auto kept = cache.take(keyOf(5, 3), claim);
  ASSERT_NE(kept, nullptr);
  EXPECT_FALSE(claim);
  EXPECT_EQ(*kept, message(1000, 5));
  // Another quality, kind or rectangle is another run.
  EXPECT_EQ(cache.take(RunCache::Key{5, Rect{192, 0, 64, 64}, 2, 50}, claim), nullptr);
  claim = RunCache::Claim();
  EXPECT_EQ(cache.take(RunCache::Key{5, Rect{192, 0, 64, 64}, 1, 0}, claim), nullptr);
  claim = RunCache::Claim();
  // Picture 0 is nobody's.
  EXPECT_EQ(cache.take(keyOf(0, 0), claim), nullptr);
  EXPECT_FALSE(claim);

  // Past the bytes the oldest picture goes; a picture larger than everything is not kept.
  RunCache small(3, 2500);
  for (int x = 0; x < 3; ++x) {
    ASSERT_EQ(small.take(keyOf(x + 1, 0), claim), nullptr);
    small.publish(claim, message(1000, 1));
  }
  EXPECT_EQ(small.bytes(), 2000u);
  EXPECT_EQ(small.take(keyOf(1, 0), claim), nullptr);  // dropped for picture 3
  claim = RunCache::Claim();
  ASSERT_EQ(small.take(keyOf(9, 0), claim), nullptr);
  small.publish(claim, message(3000, 1));
  EXPECT_LE(small.bytes(), 2500u);
  EXPECT_EQ(small.take(keyOf(9, 0), claim), nullptr);
  claim = RunCache::Claim();

  cache.clear();
  EXPECT_EQ(cache.runs(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST(RunCache, OthersWaitForTheEncoderOfARunAndEncodeItThemselvesWhenItFails) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    RunCache cache;
    auto claim = std::make_unique<RunCache::Claim>();
    ASSERT_EQ(cache.take(keyOf(7, 0), *claim), nullptr);
    ASSERT_TRUE(*claim);
    std::atomic<bool> answered{false};
    std::shared_ptr<const std::vector<std::uint8_t>> got;
    bool theirs = false;
    std::jthread other([&] {
      RunCache::Claim mine;
      got = cache.take(keyOf(7, 0), mine);
      theirs = bool(mine);
      answered = true;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(answered.load());  // waits while the first one encodes
    if (fails) {
      claim.reset();  // dropped unpublished
    } else {
      cache.publish(*claim, message(10, 3));
    }
    other.join();
    EXPECT_FALSE(theirs);  // never two at once on one run
    if (fails) {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(cache.runs(), 0u);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, message(10, 3));
      EXPECT_EQ(cache.hits(), 1u);
    }
  }
}

}  // namespace
}  // namespace tolvo::codec
