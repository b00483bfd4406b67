#include "platform/input_rules.h"

#include <gtest/gtest.h>

namespace tolvo::platform {
namespace {

TEST(AbsoluteMouseTest, ScalesOverTheWholeDesktopAndClampsOutside) {
  const Rect single{0, 0, 1280, 1024};
  // A secondary monitor left of the primary gives the desktop a negative origin.
  const Rect wide{-1920, 0, 1280, 1080};
  struct Case {
    Rect desk;
    int x, y;
    AbsolutePoint want;
  };
  const Case cases[] = {
      {single, 0, 0, {0, 0}},
      {single, 1279, 1023, {65535, 65535}},
      {single, 640, 512, {640 * 65535 / 1279, 512 * 65535 / 1023}},
      {single, -50, -1, {0, 0}},
      {single, 1280, 1024, {65535, 65535}},
      {single, 100000, -100000, {65535, 0}},
      {wide, -1920, 0, {0, 0}},
      {wide, 0, 540, {1920 * 65535 / 3199, 540 * 65535 / 1079}},
      {wide, 1279, 1079, {65535, 65535}},
      {wide, -5000, 2000, {0, 65535}},
  };
  for (const Case& c : cases) {
    const auto got = absoluteMouse(c.x, c.y, c.desk);
    ASSERT_TRUE(got.has_value()) << c.x << "," << c.y;
    EXPECT_EQ(*got, c.want) << c.x << "," << c.y << " on " << c.desk.width();
  }
  EXPECT_FALSE(absoluteMouse(0, 0, Rect{0, 0, 1, 500}).has_value());
  EXPECT_FALSE(absoluteMouse(0, 0, Rect{0, 0, 500, 1}).has_value());
  EXPECT_FALSE(absoluteMouse(0, 0, Rect{}).has_value());
}

TEST(MouseButtonFlagsTest, KnownButtonsOnlyAndDownDiffersFromUp) {
  EXPECT_EQ(mouseButtonFlags(0, true), 0x0002u);
  EXPECT_EQ(mouseButtonFlags(0, false), 0x0004u);
  EXPECT_EQ(mouseButtonFlags(1, true), 0x0020u);
  EXPECT_EQ(mouseButtonFlags(1, false), 0x0040u);
  EXPECT_EQ(mouseButtonFlags(2, true), 0x0008u);
  EXPECT_EQ(mouseButtonFlags(2, false), 0x0010u);
  for (int b : {-1, 3, 4, 100}) {
    EXPECT_EQ(mouseButtonFlags(b, true), 0u) << b;
    EXPECT_EQ(mouseButtonFlags(b, false), 0u) << b;
  }
}

TEST(HeldInputTest, TakeAllReturnsWhatIsStillDownOnce) {
  HeldInput held;
  held.key("KeyA", true);
  held.key("KeyA", true);  // auto-repeat: still one key to release
  held.key("ShiftLeft", true);
  held.key("ShiftLeft", false);
  held.key("ControlLeft", false);  // released without a press: nothing to remember
  held.button(0, true);
  held.button(2, true);
  held.button(2, false);

  const auto taken = held.takeAll();
  EXPECT_EQ(taken.keys, std::vector<std::string>{"KeyA"});
  EXPECT_EQ(taken.buttons, std::vector<int>{0});

  const auto again = held.takeAll();
  EXPECT_TRUE(again.keys.empty());
  EXPECT_TRUE(again.buttons.empty());
}

constexpr Stroke down(std::uint16_t s) {
  return {false, s, false};
}
constexpr Stroke up(std::uint16_t s) {
  return {false, s, true};
}
constexpr Stroke udown(std::uint16_t u) {
  return {true, u, false};
}
constexpr Stroke uup(std::uint16_t u) {
  return {true, u, true};
}

TEST(TypeStrokesTest, CharactersBecomeLayoutKeysOrUnicodeUnits) {
  constexpr std::uint16_t a = 0x1E, one = 0x02, e = 0x12;
  struct Case {
    const char* what;
    char32_t ch;
    std::optional<LayoutKey> key;
    bool caps;
    bool letter;
    std::vector<Stroke> want;
  };
  const Case cases[] = {
      {"tab", U'\t', std::nullopt, false, false, {down(0x0F), up(0x0F)}},
      {"line feed is Enter", U'\n', std::nullopt, false, false, {down(0x1C), up(0x1C)}},
      {"carriage return", U'\r', LayoutKey{0x1C, 0}, false, false, {}},
      {"a", U'a', LayoutKey{a, 0}, false, true, {down(a), up(a)}},
      {"A", U'A', LayoutKey{a, 1}, false, true, {down(0x2A), down(a), up(a), up(0x2A)}},
      // Caps Lock already makes letters upper case: Shift brings the lower case back.
      {"a with caps lock",
       U'a',
       LayoutKey{a, 0},
       true,
       true,
       {down(0x2A), down(a), up(a), up(0x2A)}},
      {"A with caps lock", U'A', LayoutKey{a, 1}, true, true, {down(a), up(a)}},
      // Caps Lock does not touch digits and signs.
      {"1 with caps lock", U'1', LayoutKey{one, 0}, true, false, {down(one), up(one)}},
      {"! with caps lock",
       U'!',
       LayoutKey{one, 1},
       true,
       false,
       {down(0x2A), down(one), up(one), up(0x2A)}},
      // The euro sign on a Spanish layout is AltGr+E: Control and Alt around the key.
      {"euro (AltGr)",
       U'€',
       LayoutKey{e, 6},
       true,
       false,
       {down(0x1D), down(0x38), down(e), up(e), up(0x38), up(0x1D)}},
      {"all modifiers",
       U'x',
       LayoutKey{0x2D, 7},
       false,
       true,
       {down(0x2A), down(0x1D), down(0x38), down(0x2D), up(0x2D), up(0x38), up(0x1D), up(0x2A)}},
      {"no key in the layout", U'ß', std::nullopt, false, true, {udown(0xDF), uup(0xDF)}},
      {"key without scan code", U'ñ', LayoutKey{0, 0}, false, true, {udown(0xF1), uup(0xF1)}},
      {"emoji as surrogate pair",
       U'\U0001F600',
       std::nullopt,
       false,
       false,
       {udown(0xD83D), uup(0xD83D), udown(0xDE00), uup(0xDE00)}},
      // A layout answer is never used for a character outside the basic plane.
      {"emoji ignores a key",
       U'\U0001F600',
       LayoutKey{a, 0},
       false,
       false,
       {udown(0xD83D), uup(0xD83D), udown(0xDE00), uup(0xDE00)}},
      {"last code point",
       U'\U0010FFFF',
       std::nullopt,
       false,
       false,
       {udown(0xDBFF), uup(0xDBFF), udown(0xDFFF), uup(0xDFFF)}},
      {"lone surrogate", static_cast<char32_t>(0xD800), std::nullopt, false, false, {}},
      {"beyond Unicode", static_cast<char32_t>(0x110000), std::nullopt, false, false, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(typeStrokes(c.ch, c.key, c.caps, c.letter), c.want) << c.what;
  }
}

}  // namespace
}  // namespace tolvo::platform
