#include "tray/menu.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace tolvo::tray {
namespace {

TEST(TrayMenu, SeparatorsTakeAPositionSoTheCommandIsTheIndexPlusOne) {
  int ran = 0;
  std::vector<Item> items{label("Tolvo Nirvel"), separator(), action("Registro", [&] { ran = 3; }),
                          action("Cerrar", [&] { ran = 4; })};
  items[2].Checked = true;
  items[3].Default = true;
  auto plan = menuPlan(items);
  ASSERT_EQ(plan.size(), 4u);
  auto entry = [](int pos, bool sep, std::string text, bool grayed, bool checked, bool def) {
    MenuEntry e;
    e.position = pos;
    e.separator = sep;
    e.text = std::move(text);
    e.grayed = grayed;
    e.checked = checked;
    e.isDefault = def;
    return e;
  };
  EXPECT_EQ(plan[0], entry(1, false, "Tolvo Nirvel", true, false, false));
  EXPECT_EQ(plan[1], entry(2, true, "", false, false, false));
  EXPECT_EQ(plan[2], entry(3, false, "Registro", false, true, false));
  EXPECT_EQ(plan[3], entry(4, false, "Cerrar", false, false, true));
  chosenItem(items, 4)->Do();
  EXPECT_EQ(ran, 4);
  chosenItem(items, 3)->Do();
  EXPECT_EQ(ran, 3);
}

TEST(TrayMenu, OnlyAnEnabledEntryWithAnActionRuns) {
  std::vector<Item> items{action("estado", [] {}), separator(), label("sin acción"),
                          action("activa", [] {})};
  items[0].Disabled = true;  // disabled, even with an action
  items[1].Do = [] {};       // a separator never runs
  items[2].Disabled = false;
  struct Case {
    long command;
    const Item* want;
  } cases[] = {
      {0, nullptr},   {1, nullptr}, {2, nullptr},  {3, nullptr},
      {4, &items[3]}, {5, nullptr}, {-1, nullptr}, {0x10004, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(chosenItem(items, c.command), c.want) << c.command;
  EXPECT_EQ(chosenItem({}, 1), nullptr);
}

TEST(TrayMenu, FieldTextIsCutToTheFieldLessItsZero) {
  std::string face = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
  struct Case {
    std::string text;
    std::size_t field;
    std::size_t wantUnits;
  } cases[] = {
      {std::string(200, 'a'), 128, 127},
      {std::string(127, 'a'), 128, 127},
      {std::string(20, 'a'), 128, 20},
      {std::string(300, 'b'), 256, 255},
      {std::string(100, 'c'), 64, 63},
      // "ñ" is two bytes but one unit.
      {[] {
         std::string s;
         for (int i = 0; i < 130; ++i) s += "ñ";
         return s;
       }(),
       128, 127},
      // A pair that would straddle the end is left out whole.
      {std::string(126, 'a') + face, 128, 126},
      {std::string(125, 'a') + face, 128, 127},
      {"", 128, 0},
      {"abc", 0, 0},
  };
  for (const auto& c : cases) {
    auto got = fieldText(c.text, c.field);
    EXPECT_EQ(got.size(), c.wantUnits) << c.text.size() << " in " << c.field;
    // What is kept reads back as the start of the text.
    EXPECT_TRUE(c.text.starts_with(base::toUtf8(got))) << c.text.size();
  }
}

}  // namespace
}  // namespace tolvo::tray
