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

}  // namespace
}  // namespace tolvo::net
