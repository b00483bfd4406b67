#include "platform/x11_include.h"

#include <algorithm>
#include <cstdlib>

#include "keymap/evdev.h"
#include "platform/x11_handle.h"
#include "platform/x11_input.h"

namespace tolvo::platform::x11 {

namespace {
constexpr int kNotch = 120;
constexpr std::size_t kMaxSpares = 8;
constexpr int kTabKeycode = 15 + 8;
constexpr int kEnterKeycode = 28 + 8;

// Where a keysym sits in a key's core symbol list, and the modifiers that reach it: 0 plain,
// 1 Shift, 4 the third level (AltGr), 5 third level with Shift. 2 and 3 (the second group) are
// left out: what reaches them depends on the layout switcher.
constexpr int kLevels[] = {0, 1, 4, 5};
}  // namespace

std::vector<unsigned long> keysymsFor(char32_t ch) {
  std::vector<unsigned long> out;
  if ((ch >= 0x20 && ch <= 0x7E) || (ch >= 0xA0 && ch <= 0xFF)) out.push_back(ch);
  if (ch == 0x20AC) out.push_back(XK_EuroSign);
  if (ch >= 0x100 && ch <= 0x10FFFF) out.push_back(0x01000000UL | ch);
  return out;
}

Injector::Injector(Display* dpy) : dpy_(dpy) {
  int ev = 0, err = 0, maj = 0, min = 0;
  xtest_ = XTestQueryExtension(dpy_, &ev, &err, &maj, &min);
}

Injector::~Injector() {
  releaseAll();
}

base::Status Injector::noXTest() {
  return base::fail("la pantalla X no admite entrada simulada (falta la extensión XTest)");
}

base::Status Injector::mouseMove(int x, int y) {
  if (!xtest_) return noXTest();
  Window root = 0;
  int rx = 0, ry = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  if (!XGetGeometry(dpy_, DefaultRootWindow(dpy_), &root, &rx, &ry, &w, &h, &border, &depth)) {
    return base::fail("no se puede leer el tamaño de la pantalla X");
  }
  if (w < 2 || h < 2) return base::ok();
  x = std::clamp(x, 0, static_cast<int>(w) - 1);
  y = std::clamp(y, 0, static_cast<int>(h) - 1);
  XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), x, y, CurrentTime);
  XFlush(dpy_);
  return base::ok();
}

base::Status Injector::mouseButton(int button, bool down) {
  static constexpr int kXButton[] = {1, 2, 3};  // left, middle, right
  if (!xtest_) return noXTest();
  if (button < 0 || button > 2) return base::ok();
  const int b = kXButton[button];
  if (down) {
    buttons_.insert(b);
  } else {
    buttons_.erase(b);
  }
  XTestFakeButtonEvent(dpy_, b, down ? True : False, CurrentTime);
  XFlush(dpy_);
  return base::ok();
}

void Injector::clicks(int button, int count) {
  for (int i = 0; i < count; ++i) {
    XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
  }
}

base::Status Injector::wheel(int dx, int dy) {
  if (!xtest_) return noXTest();
  // X scrolls by whole notches (buttons 4-7); fine-grained wheels add up until they make one.
  wheelY_ += dy;
  const int ny = wheelY_ / kNotch;
  wheelY_ -= ny * kNotch;
  clicks(ny > 0 ? 5 : 4, std::abs(ny));
  wheelX_ += dx;
  const int nx = wheelX_ / kNotch;
  wheelX_ -= nx * kNotch;
  clicks(nx > 0 ? 7 : 6, std::abs(nx));
  XFlush(dpy_);
  return base::ok();
}

void Injector::fakeKey(int keycode, bool down) {
  XTestFakeKeyEvent(dpy_, static_cast<unsigned>(keycode), down ? True : False, CurrentTime);
}

void Injector::tap(int keycode) {
  fakeKey(keycode, true);
  fakeKey(keycode, false);
}

base::Status Injector::key(std::string_view code, bool down) {
  if (!xtest_) return noXTest();
  const auto kc = keymap::x11Keycode(code);
  if (!kc) return base::ok();
  if (down) {
    keys_.insert(*kc);
  } else {
    keys_.erase(*kc);
  }
  fakeKey(*kc, down);
  XFlush(dpy_);
  return base::ok();
}

void Injector::releaseAll() {
  if (!xtest_) return;
  const auto keys = std::exchange(keys_, {});
  const auto buttons = std::exchange(buttons_, {});
  for (int kc : keys) fakeKey(kc, false);
  for (int b : buttons) XTestFakeButtonEvent(dpy_, b, False, CurrentTime);
  restoreSpares();
  XFlush(dpy_);
}

bool Injector::typeFromLayout(const std::vector<unsigned long>& candidates) {
  int minKc = 0, maxKc = 0;
  XDisplayKeycodes(dpy_, &minKc, &maxKc);
  int per = 0;
  XFreePtr<KeySym> map(
      XGetKeyboardMapping(dpy_, static_cast<KeyCode>(minKc), maxKc - minKc + 1, &per));
  if (!map || per <= 0) return false;
  const KeySym* syms = map.get();

  const int shiftKc = XKeysymToKeycode(dpy_, XK_Shift_L);
  const int level3Kc = XKeysymToKeycode(dpy_, XK_ISO_Level3_Shift);
  for (unsigned long want : candidates) {
    for (int level : kLevels) {
      if (level >= per) continue;
      const bool needShift = level & 1;
      const bool needLevel3 = level >= 4;
      if ((needShift && !shiftKc) || (needLevel3 && !level3Kc)) continue;
      for (int kc = minKc; kc <= maxKc; ++kc) {
        if (syms[(kc - minKc) * per + level] != want) continue;
        // Caps Lock turns the case of letters, so the Shift we press has to turn it back.
        bool shift = needShift;
        KeySym lower = 0, upper = 0;
        XConvertCase(want, &lower, &upper);
        if (lower != upper) {
          XkbStateRec st{};
          if (XkbGetState(dpy_, XkbUseCoreKbd, &st) == Success && (st.locked_mods & LockMask)) {
            shift = !shift;
          }
        }
        if (shift && !shiftKc) continue;
        if (shift) fakeKey(shiftKc, true);
        if (needLevel3) fakeKey(level3Kc, true);
        tap(kc);
        if (needLevel3) fakeKey(level3Kc, false);
        if (shift) fakeKey(shiftKc, false);
        return true;
      }
    }
  }
  return false;
}

const std::vector<int>& Injector::spareKeycodes() {
  if (sparesFound_) return spareCodes_;
  sparesFound_ = true;
  int minKc = 0, maxKc = 0;
  XDisplayKeycodes(dpy_, &minKc, &maxKc);
  int per = 0;
  XFreePtr<KeySym> map(
      XGetKeyboardMapping(dpy_, static_cast<KeyCode>(minKc), maxKc - minKc + 1, &per));
  if (!map) return spareCodes_;
  // From the top: high key codes are the ones no physical keyboard sends.
  for (int kc = maxKc; kc >= minKc && spareCodes_.size() < kMaxSpares; --kc) {
    const KeySym* s = map.get() + (kc - minKc) * per;
    if (std::all_of(s, s + per, [](KeySym k) { return k == NoSymbol; })) {
      spareCodes_.push_back(kc);
      spares_.push_back({kc, 0, 0});
    }
  }
  return spareCodes_;
}

void Injector::typeBorrowed(unsigned long keysym) {
  spareKeycodes();
  if (spares_.empty()) return;
  // A borrowed code keeps its symbol until it is needed for another one (least recently used
  // first) or releaseAll: the receiving program may read the mapping only after the key event.
  auto slot = std::find_if(spares_.begin(), spares_.end(),
                           [&](const Spare& s) { return s.keysym == keysym; });
  if (slot == spares_.end()) {
    slot = std::min_element(spares_.begin(), spares_.end(),
                            [](const Spare& a, const Spare& b) { return a.used < b.used; });
    KeySym syms[2] = {keysym, keysym};  // the same with or without Shift / Caps Lock
    XChangeKeyboardMapping(dpy_, slot->keycode, 2, syms, 1);
    XSync(dpy_, False);
    slot->keysym = keysym;
  }
  slot->used = ++tick_;
  tap(slot->keycode);
}

void Injector::restoreSpares() {
  bool changed = false;
  for (Spare& s : spares_) {
    if (!s.keysym) continue;
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(dpy_, s.keycode, 2, none, 1);
    s.keysym = 0;
    s.used = 0;
    changed = true;
  }
  if (changed) XSync(dpy_, False);
}

base::Status Injector::typeRune(char32_t ch) {
  if (!xtest_) return noXTest();
  if (ch == U'\t') {
    tap(kTabKeycode);
  } else if (ch == U'\n') {
    tap(kEnterKeycode);
  } else if (ch < 0x20 || ch == 0x7F || (ch >= 0x80 && ch < 0xA0) || ch > 0x10FFFF) {
    return base::ok();  // carriage return and other control characters type nothing
  } else {
    const auto candidates = keysymsFor(ch);
    if (!typeFromLayout(candidates)) typeBorrowed(candidates.front());
  }
  XFlush(dpy_);
  return base::ok();
}

}  // namespace tolvo::platform::x11
