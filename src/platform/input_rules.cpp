#include "platform/input_rules.h"

#include <algorithm>

namespace tolvo::platform {

std::optional<AbsolutePoint> absoluteMouse(int x, int y, const Rect& desktop) {
  const long long w = desktop.width();
  const long long h = desktop.height();
  if (w < 2 || h < 2) return std::nullopt;
  const long long cx = std::clamp<long long>(static_cast<long long>(x) - desktop.x0, 0, w - 1);
  const long long cy = std::clamp<long long>(static_cast<long long>(y) - desktop.y0, 0, h - 1);
  return AbsolutePoint{static_cast<int>(cx * 65535 / (w - 1)),
                       static_cast<int>(cy * 65535 / (h - 1))};
}

std::uint32_t mouseButtonFlags(int button, bool down) {
  switch (button) {
    case 0:
      return down ? 0x0002 : 0x0004;
    case 1:
      return down ? 0x0020 : 0x0040;
    case 2:
      return down ? 0x0008 : 0x0010;
    default:
      return 0;
  }
}

void HeldInput::key(std::string_view code, bool down) {
  std::lock_guard lk(mu_);
  if (down) {
    keys_.emplace(code);
  } else if (auto it = keys_.find(code); it != keys_.end()) {
    keys_.erase(it);
  }
}

void HeldInput::button(int button, bool down) {
  std::lock_guard lk(mu_);
  if (down) {
    buttons_.insert(button);
  } else {
    buttons_.erase(button);
  }
}

HeldInput::Taken HeldInput::takeAll() {
  std::set<std::string, std::less<>> keys;
  std::set<int> buttons;
  {
    std::lock_guard lk(mu_);
    keys.swap(keys_);
    buttons.swap(buttons_);
  }
  return {{keys.begin(), keys.end()}, {buttons.begin(), buttons.end()}};
}

namespace {

void tap(std::vector<Stroke>& out, std::uint16_t scan) {
  out.push_back({false, scan, false});
  out.push_back({false, scan, true});
}

void unicodeUnit(std::vector<Stroke>& out, std::uint16_t unit) {
  out.push_back({true, unit, false});
  out.push_back({true, unit, true});
}

}  // namespace

std::vector<Stroke> typeStrokes(char32_t ch, std::optional<LayoutKey> key, bool capsLock,
                                bool letter) {
  std::vector<Stroke> out;
  if (ch == U'\t') {
    tap(out, kScanTab);
    return out;
  }
  if (ch == U'\n') {
    tap(out, kScanEnter);
    return out;
  }
  // A lone surrogate or a value past the last code point is no character; typing it would hand
  // the focused program a broken UTF-16 string.
  if (ch == U'\r' || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) return out;

  if (ch < 0x10000 && key && key->scan != 0) {
    bool shift = (key->shiftState & 1) != 0;
    if (letter && capsLock) shift = !shift;
    const bool ctrl = (key->shiftState & 2) != 0;
    const bool alt = (key->shiftState & 4) != 0;
    if (shift) out.push_back({false, kScanShift, false});
    if (ctrl) out.push_back({false, kScanControl, false});
    if (alt) out.push_back({false, kScanAlt, false});
    tap(out, key->scan);
    if (alt) out.push_back({false, kScanAlt, true});
    if (ctrl) out.push_back({false, kScanControl, true});
    if (shift) out.push_back({false, kScanShift, true});
    return out;
  }

  if (ch < 0x10000) {
    unicodeUnit(out, static_cast<std::uint16_t>(ch));
  } else {
    const char32_t v = ch - 0x10000;
    unicodeUnit(out, static_cast<std::uint16_t>(0xD800 + (v >> 10)));
    unicodeUnit(out, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
  }
  return out;
}

}  // namespace tolvo::platform
