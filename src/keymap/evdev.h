// Physical key names (W3C UI Events key codes) to Linux evdev key codes. X servers using the
// evdev or libinput driver number their keys as the evdev code plus 8.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tolvo::keymap {

// The evdev code of the key, or nothing for a name outside the table (Pause, media keys,
// F13 and above are left out, as in the Windows scan-code table).
std::optional<int> evdevCode(std::string_view code);

// The X key code (evdev code + 8), or nothing.
std::optional<int> x11Keycode(std::string_view code);

// Every name of the table, in table order.
std::vector<std::string_view> evdevNames();

}  // namespace tolvo::keymap
