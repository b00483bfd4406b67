#include "stream/quality.h"

#include <gtest/gtest.h>

#include "stream/limiter.h"

namespace tolvo::stream {
namespace {

using namespace std::chrono_literals;

TEST(Quality, ProfilesByMode) {
  EXPECT_EQ(qualityProfile(QualityMode::Auto), (Quality{80, 50, 40, 33ms, 0, 0}));
  EXPECT_EQ(qualityProfile(QualityMode::Unset), qualityProfile(QualityMode::Auto));
  EXPECT_EQ(qualityProfile(QualityMode::Fast), (Quality{55, 30, 24, 83ms, 1920, 0}));
  EXPECT_EQ(qualityProfile(QualityMode::Sharp), (Quality{92, 75, 128, 33ms, 0, 0}));
}

TEST(Quality, RelayForcesLighterProfilesWithARateLimit) {
  struct Case {
    QualityMode mode;
    Quality want;
  };
  const Case cases[] = {
      {QualityMode::Fast, {55, 30, 24, 83ms, 1920, 1000}},
      {QualityMode::Sharp, {92, 75, 128, 33ms, 0, 4000}},
      {QualityMode::Auto, {55, 30, 24, 83ms, 1920, 1500}},
      {QualityMode::Unset, {55, 30, 24, 83ms, 1920, 1500}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(effectiveQuality(c.mode, true), c.want) << qualityModeName(c.mode);
    EXPECT_EQ(effectiveQuality(c.mode, false), qualityProfile(c.mode));
  }
}

TEST(Quality, OnlyTheThreeNamesAreModes) {
  EXPECT_EQ(parseQualityMode("auto"), QualityMode::Auto);
  EXPECT_EQ(parseQualityMode("fast"), QualityMode::Fast);
  EXPECT_EQ(parseQualityMode("sharp"), QualityMode::Sharp);
  for (const char* bad : {"", "Auto", "FAST", "turbo", "sharp "}) {
    EXPECT_EQ(parseQualityMode(bad), std::nullopt) << bad;
  }
}

TEST(Limiter, TokenBucketArithmetic) {
  const Limiter::TimePoint t0{1000s};
  Limiter l(1000);  // 125000 bytes per second, burst 125000, starts full
  EXPECT_EQ(l.rate(), 125000);
  EXPECT_EQ(l.burst(), 125000);
  EXPECT_TRUE(l.ready(t0));  // the first call only notes the time
  EXPECT_EQ(l.tokens(), 125000);
  EXPECT_FALSE(l.low());

  l.spend(200000);  // a frame bigger than the bucket still goes out; the debt is waited off
  EXPECT_EQ(l.tokens(), -75000);
  EXPECT_TRUE(l.low());
  EXPECT_FALSE(l.ready(t0));
  EXPECT_FALSE(l.ready(t0 + 500ms));  // -12500
  EXPECT_FALSE(l.ready(t0 + 600ms));  // exactly 0 is not ready
  EXPECT_DOUBLE_EQ(l.tokens(), 0);
  EXPECT_TRUE(l.ready(t0 + 700ms));  // 12500
  EXPECT_TRUE(l.low());              // below a quarter of the burst (31250)
  EXPECT_TRUE(l.ready(t0 + 800ms));  // 25000
  EXPECT_TRUE(l.ready(t0 + 900ms));  // 37500
  EXPECT_FALSE(l.low());
  EXPECT_TRUE(l.ready(t0 + 100s));  // capped at the burst
  EXPECT_DOUBLE_EQ(l.tokens(), 125000);
  EXPECT_TRUE(l.ready(t0 + 50s));  // a clock going back adds nothing
  EXPECT_DOUBLE_EQ(l.tokens(), 125000);
}

TEST(Limiter, AbsentLimiterNeverHoldsBack) {
  EXPECT_TRUE(limiterReady(nullptr, Limiter::TimePoint{}));
  EXPECT_FALSE(limiterLow(nullptr));
  limiterSpend(nullptr, 1 << 30);
  EXPECT_TRUE(limiterReady(nullptr, Limiter::TimePoint{}));
}

}  // namespace
}  // namespace tolvo::stream
