#include "keymap/keymap.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tolvo::keymap {
namespace {

TEST(KeymapTest, TableHasEveryKeyOnceWithDistinctWireCodes) {
  const auto t = table();
  EXPECT_EQ(t.size(), 106u);
  std::set<std::string_view> codes;
  std::set<std::pair<std::uint16_t, bool>> wire;
  for (const Entry& e : t) {
    EXPECT_TRUE(codes.insert(e.code).second) << "repeated code " << e.code;
    // Two names on one scan code would make one of them type the other's key.
    EXPECT_TRUE(wire.insert({e.key.scan, e.key.extended}).second) << "shared scan for " << e.code;
    EXPECT_EQ(find(e.code), e.key) << e.code;
  }
}

TEST(KeymapTest, KnownKeys) {
  struct Case {
    const char* code;
    std::uint16_t scan;
    bool extended;
  };
  const Case cases[] = {
      {"Escape", 0x01, false},        {"KeyA", 0x1E, false},
      {"KeyZ", 0x2C, false},          {"Enter", 0x1C, false},
      {"NumpadEnter", 0x1C, true},    {"ControlLeft", 0x1D, false},
      {"ControlRight", 0x1D, true},   {"AltLeft", 0x38, false},
      {"AltRight", 0x38, true},       {"Slash", 0x35, false},
      {"NumpadDivide", 0x35, true},   {"NumpadMultiply", 0x37, false},
      {"PrintScreen", 0x37, true},    {"NumLock", 0x45, true},
      {"ScrollLock", 0x46, false},    {"Home", 0x47, true},
      {"Numpad7", 0x47, false},       {"Delete", 0x53, true},
      {"NumpadDecimal", 0x53, false}, {"IntlBackslash", 0x56, false},
      {"F11", 0x57, false},           {"F12", 0x58, false},
      {"IntlRo", 0x73, false},        {"IntlYen", 0x7D, false},
      {"MetaLeft", 0x5B, true},       {"MetaRight", 0x5C, true},
      {"ContextMenu", 0x5D, true},    {"ArrowDown", 0x50, true},
      {"Numpad2", 0x50, false},
  };
  for (const Case& c : cases) {
    const auto k = find(c.code);
    ASSERT_TRUE(k.has_value()) << c.code;
    EXPECT_EQ(k->scan, c.scan) << c.code;
    EXPECT_EQ(k->extended, c.extended) << c.code;
  }
}

TEST(KeymapTest, UnsupportedKeysAreAbsent) {
  for (const char* code : {"Pause", "F13", "F24", "AudioVolumeUp", "MediaPlayPause", "", "keya",
                           "KEYA", "Key A", "Fn"}) {
    EXPECT_FALSE(find(code).has_value()) << code;
  }
}

}  // namespace
}  // namespace tolvo::keymap
