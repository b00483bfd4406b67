#include "audio/block_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace tolvo::audio {
namespace {

using namespace std::chrono_literals;

TEST(BlockQueue, ReadJoinsWhatWaitsAndDropsWhatDoesNotFit) {
  BlockQueue q(64);
  for (int i = 0; i < 70; ++i) EXPECT_EQ(q.push({float(i), float(i)}), i < 64) << i;
  auto r = q.read(200ms);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 128u);  // the first 64 blocks, in order; the last six were dropped
  EXPECT_EQ((*r)[0], 0.0f);
  EXPECT_EQ((*r)[127], 63.0f);
  EXPECT_TRUE(q.push({1.0f}));  // room again
}

TEST(BlockQueue, ReadWaitsItsTimeThenGivesNothingAndWakesForABlock) {
  BlockQueue q;
  auto t0 = std::chrono::steady_clock::now();
  auto r = q.read(200ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_GE(took, 195ms);
  EXPECT_LT(took, 400ms);

  std::jthread late([&] {
    std::this_thread::sleep_for(30ms);
    (void)q.push({0.5f});
  });
  t0 = std::chrono::steady_clock::now();
  r = q.read(2000ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<float>{0.5f});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
}

TEST(BlockQueue, AFailureComesAfterTheBlocksBeforeItAndStays) {
  BlockQueue q;
  (void)q.push({0.25f});
  q.fail("GetBuffer: 0x88890004");
  q.fail("GetNextPacketSize: 0x88890001");  // the first failure is the one told
  auto r = q.read(200ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<float>{0.25f});
  for (int i = 0; i < 2; ++i) {
    r = q.read(200ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "GetBuffer: 0x88890004");
  }
}

}  // namespace
}  // namespace tolvo::audio
