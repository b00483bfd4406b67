#include "keymap/keymap.h"

#include <array>
#include <unordered_map>

namespace tolvo::keymap {
namespace {

constexpr Key n(std::uint16_t scan) {
  return {scan, false};
}
constexpr Key e(std::uint16_t scan) {
  return {scan, true};
}

constexpr std::array kTable{
    Entry{"Escape", n(0x01)},
    Entry{"Digit1", n(0x02)},
    Entry{"Digit2", n(0x03)},
    Entry{"Digit3", n(0x04)},
    Entry{"Digit4", n(0x05)},
    Entry{"Digit5", n(0x06)},
    Entry{"Digit6", n(0x07)},
    Entry{"Digit7", n(0x08)},
    Entry{"Digit8", n(0x09)},
    Entry{"Digit9", n(0x0A)},
    Entry{"Digit0", n(0x0B)},
    Entry{"Minus", n(0x0C)},
    Entry{"Equal", n(0x0D)},
    Entry{"Backspace", n(0x0E)},
    Entry{"Tab", n(0x0F)},
    Entry{"KeyQ", n(0x10)},
    Entry{"KeyW", n(0x11)},
    Entry{"KeyE", n(0x12)},
    Entry{"KeyR", n(0x13)},
    Entry{"KeyT", n(0x14)},
    Entry{"KeyY", n(0x15)},
    Entry{"KeyU", n(0x16)},
    Entry{"KeyI", n(0x17)},
    Entry{"KeyO", n(0x18)},
    Entry{"KeyP", n(0x19)},
    Entry{"BracketLeft", n(0x1A)},
    Entry{"BracketRight", n(0x1B)},
    Entry{"Enter", n(0x1C)},
    Entry{"ControlLeft", n(0x1D)},
    Entry{"KeyA", n(0x1E)},
    Entry{"KeyS", n(0x1F)},
    Entry{"KeyD", n(0x20)},
    Entry{"KeyF", n(0x21)},
    Entry{"KeyG", n(0x22)},
    Entry{"KeyH", n(0x23)},
    Entry{"KeyJ", n(0x24)},
    Entry{"KeyK", n(0x25)},
    Entry{"KeyL", n(0x26)},
    Entry{"Semicolon", n(0x27)},
    Entry{"Quote", n(0x28)},
    Entry{"Backquote", n(0x29)},
    Entry{"ShiftLeft", n(0x2A)},
    Entry{"Backslash", n(0x2B)},
    Entry{"KeyZ", n(0x2C)},
    Entry{"KeyX", n(0x2D)},
    Entry{"KeyC", n(0x2E)},
    Entry{"KeyV", n(0x2F)},
    Entry{"KeyB", n(0x30)},
    Entry{"KeyN", n(0x31)},
    Entry{"KeyM", n(0x32)},
    Entry{"Comma", n(0x33)},
    Entry{"Period", n(0x34)},
    Entry{"Slash", n(0x35)},
    Entry{"ShiftRight", n(0x36)},
    Entry{"NumpadMultiply", n(0x37)},
    Entry{"AltLeft", n(0x38)},
    Entry{"Space", n(0x39)},
    Entry{"CapsLock", n(0x3A)},
    Entry{"F1", n(0x3B)},
    Entry{"F2", n(0x3C)},
    Entry{"F3", n(0x3D)},
    Entry{"F4", n(0x3E)},
    Entry{"F5", n(0x3F)},
    Entry{"F6", n(0x40)},
    Entry{"F7", n(0x41)},
    Entry{"F8", n(0x42)},
    Entry{"F9", n(0x43)},
    Entry{"F10", n(0x44)},
    Entry{"ScrollLock", n(0x46)},
    Entry{"Numpad7", n(0x47)},
    Entry{"Numpad8", n(0x48)},
    Entry{"Numpad9", n(0x49)},
    Entry{"NumpadSubtract", n(0x4A)},
    Entry{"Numpad4", n(0x4B)},
    Entry{"Numpad5", n(0x4C)},
    Entry{"Numpad6", n(0x4D)},
    Entry{"NumpadAdd", n(0x4E)},
    Entry{"Numpad1", n(0x4F)},
    Entry{"Numpad2", n(0x50)},
    Entry{"Numpad3", n(0x51)},
    Entry{"Numpad0", n(0x52)},
    Entry{"NumpadDecimal", n(0x53)},
    Entry{"IntlBackslash", n(0x56)},
    Entry{"F11", n(0x57)},
    Entry{"F12", n(0x58)},
    Entry{"IntlRo", n(0x73)},
    Entry{"IntlYen", n(0x7D)},
    // The E0-prefixed keys. NumLock is sent extended (unlike Pause, which has no entry) because
    // that is how Windows tells it apart from the Pause make code.
    Entry{"NumLock", e(0x45)},
    Entry{"NumpadEnter", e(0x1C)},
    Entry{"ControlRight", e(0x1D)},
    Entry{"NumpadDivide", e(0x35)},
    Entry{"PrintScreen", e(0x37)},
    Entry{"AltRight", e(0x38)},
    Entry{"Home", e(0x47)},
    Entry{"ArrowUp", e(0x48)},
    Entry{"PageUp", e(0x49)},
    Entry{"ArrowLeft", e(0x4B)},
    Entry{"ArrowRight", e(0x4D)},
    Entry{"End", e(0x4F)},
    Entry{"ArrowDown", e(0x50)},
    Entry{"PageDown", e(0x51)},
    Entry{"Insert", e(0x52)},
    Entry{"Delete", e(0x53)},
    Entry{"MetaLeft", e(0x5B)},
    Entry{"MetaRight", e(0x5C)},
    Entry{"ContextMenu", e(0x5D)},
};

const std::unordered_map<std::string_view, Key>& index() {
  static const std::unordered_map<std::string_view, Key> map = [] {
    std::unordered_map<std::string_view, Key> m;
    m.reserve(kTable.size());
    for (const Entry& entry : kTable) m.emplace(entry.code, entry.key);
    return m;
  }();
  return map;
}

}  // namespace

std::span<const Entry> table() {
  return kTable;
}

std::optional<Key> find(std::string_view code) {
  const auto& map = index();
  if (auto it = map.find(code); it != map.end()) return it->second;
  return std::nullopt;
}

}  // namespace tolvo::keymap
