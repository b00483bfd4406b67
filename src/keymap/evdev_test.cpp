#include "keymap/evdev.h"

#include <gtest/gtest.h>

#include <set>

namespace tolvo::keymap {
namespace {

TEST(Evdev, KnownKeysAndTheirXKeycodes) {
  const struct {
    const char* name;
    int evdev;
  } cases[] = {{"Escape", 1},     {"KeyA", 30},         {"Enter", 28},    {"NumpadEnter", 96},
               {"ShiftLeft", 42}, {"AltRight", 100},    {"NumLock", 69},  {"IntlBackslash", 86},
               {"MetaLeft", 125}, {"ContextMenu", 127}, {"IntlYen", 124}, {"Delete", 111}};
  for (const auto& c : cases) {
    EXPECT_EQ(evdevCode(c.name), c.evdev) << c.name;
    EXPECT_EQ(x11Keycode(c.name), c.evdev + 8) << c.name;
  }
}

TEST(Evdev, NamesOutsideTheTableAreUnknown) {
  for (const char* name : {"Pause", "F13", "AudioVolumeUp", "keya", "", "KeyA "}) {
    EXPECT_FALSE(evdevCode(name).has_value()) << name;
  }
}

TEST(Evdev, SameKeySetAsTheScanCodeTableAndNoCodeTwice) {
  const auto names = evdevNames();
  EXPECT_EQ(names.size(), 106u);
  std::set<int> codes;
  for (auto n : names) {
    ASSERT_TRUE(evdevCode(n).has_value()) << n;  // the sorted lookup finds every entry
    EXPECT_TRUE(codes.insert(*evdevCode(n)).second) << n;
  }
}

}  // namespace
}  // namespace tolvo::keymap
