#include "base/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace tolvo::base {
namespace {

TEST(Base64, KnownTextsBothWays) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg"},
                                         {"fo", "Zm8"},
                                         {"foo", "Zm9v"},
                                         {"foob", "Zm9vYg"},
                                         {std::string("\xff\xfe\x00", 3), "//4A"}}) {
    EXPECT_EQ(encodeBase64NoPad(c.bytes), c.text);
    EXPECT_EQ(decodeBase64NoPad(c.text), c.bytes) << c.text;
  }
}

TEST(Base64, OnlyTheExactNoPaddingFormIsRead) {
  for (const char* bad : {"Zg==", "Zm8=", "Z", "Zm9vY", "Zm 9v", "Zm9v\n", "Zm-v", "Zh", "Zm9"}) {
    EXPECT_FALSE(decodeBase64NoPad(bad)) << bad;
  }
}

TEST(Base64, RandomBytesRoundTrip) {
  std::mt19937 rng(7);
  for (int n = 0; n < 200; ++n) {
    std::string bytes(rng() % 70, '\0');
    for (auto& b : bytes) b = char(rng());
    EXPECT_EQ(decodeBase64NoPad(encodeBase64NoPad(bytes)), bytes);
  }
}

}  // namespace
}  // namespace tolvo::base
