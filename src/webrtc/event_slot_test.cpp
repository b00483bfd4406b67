#include "webrtc/event_slot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvo::net {
namespace {

// The test thread plays the delivery thread throughout.
TEST(EventSlot, KeepsEarlyEventsAndDeliversThemFirstInOrder) {
  EventSlot<int> slot;
  std::vector<int> got;
  EXPECT_FALSE(slot.emit(1));
  EXPECT_FALSE(slot.emit(2));
  ASSERT_TRUE(slot.set([&](int v) { got.push_back(v); })) << "kept events need a drain";
  // An event that arrives between set and drain queues behind the kept ones.
  EXPECT_FALSE(slot.emit(3));
  slot.drain();
  EXPECT_TRUE(slot.emit(4));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_FALSE(slot.set([&](int v) { got.push_back(v * 10); })) << "nothing was waiting";
  EXPECT_TRUE(slot.emit(5));
  EXPECT_EQ(got.back(), 50);
}

TEST(EventSlot, DetachedOrResetHandlersKeepEventsAgain) {
  EventSlot<std::string> slot;
  std::vector<std::string> got;
  ASSERT_FALSE(slot.set([&](std::string s) { got.push_back(s); }));
  EXPECT_TRUE(slot.emit("a"));
  slot.reset();
  EXPECT_FALSE(slot.emit("b"));
  ASSERT_FALSE(slot.set(nullptr));
  EXPECT_FALSE(slot.emit("c"));
  ASSERT_TRUE(slot.set([&](std::string s) { got.push_back(s); }));
  slot.drain();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(EventSlot, HandlerMayReplaceItselfWhileDraining) {
  EventSlot<int> slot;
  std::vector<std::string> got;
  slot.emit(1);
  slot.emit(2);
  ASSERT_TRUE(slot.set([&](int v) {
    got.push_back("first " + std::to_string(v));
    (void)slot.set([&](int w) { got.push_back("second " + std::to_string(w)); });
  }));
  slot.drain();
  EXPECT_EQ(got, (std::vector<std::string>{"first 1", "second 2"}));
}

struct Msg {
  std::string data;
};

// Nobody reads: what is kept stops at the bound (in events and in bytes), the first ones kept in
// order, and a handler set later gets exactly those.
TEST(EventSlot, KeepsAtMostTheBoundBeforeAHandler) {
  EventSlot<int> counted;
  for (int i = 0; i < static_cast<int>(EventSlot<int>::kMaxKept) + 100; ++i) counted.emit(i);
  EXPECT_EQ(counted.dropped(), 100u);
  std::vector<int> got;
  ASSERT_TRUE(counted.set([&](int v) { got.push_back(v); }));
  counted.drain();
  ASSERT_EQ(got.size(), EventSlot<int>::kMaxKept);
  EXPECT_EQ(got.front(), 0);
  EXPECT_EQ(got.back(), static_cast<int>(EventSlot<int>::kMaxKept) - 1);

  EventSlot<Msg> bytes;
  const std::string mb(1 << 20, 'x');
  for (int i = 0; i < 100; ++i) bytes.emit(Msg{mb});  // 100 MB sent, nobody reading
  const std::size_t kept = EventSlot<Msg>::kMaxKeptBytes / mb.size();
  EXPECT_EQ(bytes.dropped(), 100 - kept);
  std::size_t n = 0;
  ASSERT_TRUE(bytes.set([&](Msg) { ++n; }));
  bytes.drain();
  EXPECT_EQ(n, kept);
  // Drained, the room is back.
  ASSERT_TRUE(bytes.set(nullptr) == false);
  EXPECT_FALSE(bytes.emit(Msg{mb}));
  EXPECT_EQ(bytes.dropped(), 100 - kept);
}

}  // namespace
}  // namespace tolvo::net
