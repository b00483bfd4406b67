#include "tray/menu.h"

#include "base/text.h"

namespace tolvo::tray {

Item action(std::string text, std::function<void()> fn) {
  Item item;
  item.Text = std::move(text);
  item.Do = std::move(fn);
  return item;
}

Item label(std::string text) {
  Item item;
  item.Text = std::move(text);
  item.Disabled = true;
  return item;
}

Item separator() {
  Item item;
  item.Sep = true;
  return item;
}

std::vector<MenuEntry> menuPlan(const std::vector<Item>& items) {
  std::vector<MenuEntry> plan;
  plan.reserve(items.size());
  int position = 0;
  for (const auto& item : items) {
    MenuEntry e;
    e.position = ++position;
    e.separator = item.Sep;
    if (!item.Sep) {
      e.text = item.Text;
      e.grayed = item.Disabled;
      e.checked = item.Checked;
      e.isDefault = item.Default;
    }
    plan.push_back(std::move(e));
  }
  return plan;
}

const Item* chosenItem(const std::vector<Item>& items, long command) {
  if (command < 1 || command > static_cast<long>(items.size())) return nullptr;
  const Item& item = items[static_cast<std::size_t>(command - 1)];
  if (item.Sep || item.Disabled || !item.Do) return nullptr;
  return &item;
}

std::u16string fieldText(std::string_view text, std::size_t fieldUnits) {
  std::u16string units = base::toUtf16(text);
  if (fieldUnits == 0) return {};
  std::size_t max = fieldUnits - 1;
  if (units.size() <= max) return units;
  units.resize(max);
  // A high surrogate whose partner was cut off would show as a broken character.
  if (!units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) units.pop_back();
  return units;
}

}  // namespace tolvo::tray
