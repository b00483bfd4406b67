// The notification-area icon's menu as data, and the rules for the texts copied into the shell's
// fixed fields. Built on both systems; the Windows icon (tray.h) turns it into a real menu.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::tray {

// One menu entry.
struct Item {
  std::string Text;
  bool Disabled = false;  // greyed; never runs Do
  bool Checked = false;
  bool Default = false;  // shown bold
  bool Sep = false;      // a separator line; the other fields are ignored
  std::function<void()> Do;
};

// The usual entries.
Item action(std::string text, std::function<void()> fn);
Item label(std::string text);  // disabled, no action
Item separator();

// What the real menu holds at one position. Positions start at 1 and separators take one too, so
// the command a menu returns is the position of the entry chosen.
struct MenuEntry {
  int position = 0;
  bool separator = false;
  std::string text;
  bool grayed = false;
  bool checked = false;
  bool isDefault = false;

  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

std::vector<MenuEntry> menuPlan(const std::vector<Item>& items);

// The item whose action runs for the command the menu returned: none for 0 (nothing chosen), a
// command outside the list, a separator, a disabled entry or an entry without an action.
const Item* chosenItem(const std::vector<Item>& items, long command);

// `text` in UTF-16 cut to fit a fixed field of `fieldUnits` units with its final zero: at most
// fieldUnits - 1 units, never ending in half of a surrogate pair.
std::u16string fieldText(std::string_view text, std::size_t fieldUnits);

}  // namespace tolvo::tray
