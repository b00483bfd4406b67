// Physical key names (W3C UI Events `code` values such as "KeyA" or "ShiftLeft") mapped to PC/AT
// set-1 scan codes. Keys are injected by scan code, so the result follows the user's keyboard
// layout exactly as a press of the physical key would.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tolvo::keymap {

struct Key {
  std::uint16_t scan = 0;  // set-1 scan code
  bool extended = false;   // needs the extended-key flag (the E0 prefix)

  friend bool operator==(const Key&, const Key&) = default;
};

struct Entry {
  std::string_view code;
  Key key;
};

// Every known key. Pause, media keys and F13 and above are deliberately absent: they are ignored.
std::span<const Entry> table();

// The key for a code name (case-sensitive, as browsers send them); nullopt for unknown names.
std::optional<Key> find(std::string_view code);

}  // namespace tolvo::keymap
