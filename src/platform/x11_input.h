// Input injection into an X display with XTest. Linux layer only; an instance belongs to the
// thread that owns the display connection.
#pragma once

#include "base/error.h"
#include "platform/x11_include.h"

#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

namespace tolvo::platform::x11 {

class Injector {
 public:
  explicit Injector(Display* dpy);
  ~Injector();  // gives borrowed key codes back their empty mapping
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  bool available() const { return xtest_; }

  base::Status mouseMove(int x, int y);
  base::Status mouseButton(int button, bool down);
  base::Status wheel(int dx, int dy);
  base::Status key(std::string_view code, bool down);
  // Releases held keys and buttons, and returns borrowed key codes to their empty mapping.
  void releaseAll();
  base::Status typeRune(char32_t ch);

  // Key codes with no symbol that typeRune may borrow (for tests).
  const std::vector<int>& spareKeycodes();

 private:
  struct Spare {
    int keycode = 0;
    unsigned long keysym = 0;  // 0: not borrowed
    std::uint64_t used = 0;
  };
  static base::Status noXTest();
  void fakeKey(int keycode, bool down);
  void tap(int keycode);
  void clicks(int button, int count);
  bool typeFromLayout(const std::vector<unsigned long>& candidates);
  void typeBorrowed(unsigned long keysym);
  void restoreSpares();

  Display* dpy_;
  bool xtest_ = false;
  std::set<int> keys_;     // X key codes held down through key()
  std::set<int> buttons_;  // X buttons held down through mouseButton()
  int wheelX_ = 0;         // wheel amounts below one notch, kept for the next call
  int wheelY_ = 0;
  bool sparesFound_ = false;
  std::vector<int> spareCodes_;
  std::vector<Spare> spares_;
  std::uint64_t tick_ = 0;
};

// The keysyms that may stand for `ch` in a keyboard mapping: the Latin-1 keysym, a legacy
// keysym where one is common, and the Unicode keysym (0x01000000 + code point).
std::vector<unsigned long> keysymsFor(char32_t ch);

}  // namespace tolvo::platform::x11
