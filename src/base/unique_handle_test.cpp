#include "base/unique_handle.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace tolvo::base {
namespace {

// Handles 1..n stand for open resources; the log says which were given back, in order. Zero is
// none and 99 is a second value that is never real (as INVALID_HANDLE_VALUE is for kernel
// handles), so neither may ever reach close.
std::vector<int> closed;

struct CountedTraits {
  using Value = int;
  static constexpr int none() { return 0; }
  static bool valid(int v) { return v != 0 && v != 99; }
  static void close(int v) { closed.push_back(v); }
};
using Owned = UniqueHandle<CountedTraits>;

class UniqueHandleTest : public ::testing::Test {
 protected:
  void SetUp() override { closed.clear(); }
};

TEST_F(UniqueHandleTest, EveryRealValueIsClosedExactlyOnceByWhoeverOwnsItLast) {
  struct Case {
    const char* what;
    void (*run)();
    std::vector<int> closes;
  };
  const Case cases[] = {
      {"going out of scope", [] { Owned a(1); }, {1}},
      {"none and the second invalid value are never closed", [] { Owned a, b(99); }, {}},
      {"moved: the new owner closes, the old one holds none",
       [] {
         Owned a(1);
         Owned b(std::move(a));
         EXPECT_FALSE(a);
         EXPECT_EQ(a.get(), 0);
         EXPECT_EQ(b.get(), 1);
       },
       {1}},
      {"move-assigned: the target's old value goes first",
       [] {
         Owned a(1), b(2);
         b = std::move(a);
         EXPECT_EQ(closed, std::vector<int>{2});
         EXPECT_EQ(b.get(), 1);
       },
       {2, 1}},
      {"moved onto itself: kept",
       [] {
         Owned a(1);
         Owned& alias = a;
         a = std::move(alias);
         EXPECT_TRUE(a);
       },
       {1}},
      {"released: the caller has it, nobody closes it",
       [] {
         Owned a(1);
         EXPECT_EQ(a.release(), 1);
         EXPECT_FALSE(a);
       },
       {}},
      {"reset to another: the old one is closed at once",
       [] {
         Owned a(1);
         a.reset(2);
         EXPECT_EQ(closed, std::vector<int>{1});
       },
       {1, 2}},
      {"reset to the value already held: it stays open",
       [] {
         Owned a(1);
         a.reset(1);
         EXPECT_TRUE(closed.empty());
       },
       {1}},
      {"reset to none", [] {
         Owned a(1);
         a.reset();
         EXPECT_FALSE(a.valid());
       },
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    closed.clear();
    c.run();
    EXPECT_EQ(closed, c.closes);
  }
}

int zeroIsNoneClosed = 0;
void closeForZeroIsNone(long v) {
  zeroIsNoneClosed += int(v);
}

TEST_F(UniqueHandleTest, ZeroIsNoneClosesEveryValueButZero) {
  using Owner = UniqueHandle<ZeroIsNone<long, closeForZeroIsNone>>;
  {
    Owner none, negative(-5), positive(7);
    EXPECT_FALSE(none);
    EXPECT_TRUE(negative);
  }
  EXPECT_EQ(zeroIsNoneClosed, 2);
}

}  // namespace
}  // namespace tolvo::base
