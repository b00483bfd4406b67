// The decisions of input injection that need no operating system: scaling of absolute mouse
// positions, button flags, the record of what is held down, and how one character is typed.
// The Windows injector feeds these with what it asks the system and sends what they return.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/monitor.h"

namespace tolvo::platform {

// Absolute mouse coordinates on a 0..65535 grid spanning the whole virtual desktop.
struct AbsolutePoint {
  int x = 0;
  int y = 0;
  friend bool operator==(const AbsolutePoint&, const AbsolutePoint&) = default;
};

// The grid point for virtual-desktop pixel (x, y); points outside land on the nearest edge.
// nullopt when the desktop is narrower or lower than 2 pixels (no grid to speak of).
std::optional<AbsolutePoint> absoluteMouse(int x, int y, const Rect& desktop);

// Windows mouse-event flags for a button change (LEFTDOWN 0x0002 ... RIGHTUP 0x0010); 0 for a
// button other than 0 left, 1 middle, 2 right.
std::uint32_t mouseButtonFlags(int button, bool down);

// What an injector pressed and has not released, so that a vanished peer leaves nothing stuck.
class HeldInput {
 public:
  struct Taken {
    std::vector<std::string> keys;
    std::vector<int> buttons;
  };
  void key(std::string_view code, bool down);
  void button(int button, bool down);
  // Everything held, forgetting it: a second call right after returns nothing.
  Taken takeAll();

 private:
  std::mutex mu_;
  std::set<std::string, std::less<>> keys_;  // guarded by mu_
  std::set<int> buttons_;                    // guarded by mu_
};

// Set-1 scan codes used for typing.
inline constexpr std::uint16_t kScanTab = 0x0F;
inline constexpr std::uint16_t kScanEnter = 0x1C;
inline constexpr std::uint16_t kScanShift = 0x2A;
inline constexpr std::uint16_t kScanControl = 0x1D;
inline constexpr std::uint16_t kScanAlt = 0x38;

// One keyboard event of a typed character: a scan-code press/release or one UTF-16 code unit
// sent as a Unicode "key".
struct Stroke {
  bool unicode = false;
  std::uint16_t code = 0;  // scan code, or the UTF-16 unit when unicode
  bool up = false;
  friend bool operator==(const Stroke&, const Stroke&) = default;
};

// The key that produces a character in the current keyboard layout: its scan code and the
// layout's shift state (bit 0 Shift, bit 1 Control, bit 2 Alt; Control+Alt is AltGr).
struct LayoutKey {
  std::uint16_t scan = 0;
  std::uint8_t shiftState = 0;
};

// The strokes that type `ch`. `key` is the layout's key for it (nullopt when the layout has none);
// `capsLock` whether Caps Lock is on, `letter` whether `ch` is a letter, which is what Caps Lock
// inverts. Tab and line feed are their keys, carriage return is dropped (a CR LF pair types one
// line break), and anything without a key goes as UTF-16 units. Invalid code points give nothing.
std::vector<Stroke> typeStrokes(char32_t ch, std::optional<LayoutKey> key, bool capsLock,
                                bool letter);

}  // namespace tolvo::platform
