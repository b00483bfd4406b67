// Whether the person at the machine is using it: the decision behind LocalInput, fed with one
// record per observed input event by the operating system's monitor. Kept apart from the OS
// code so that the rules can be checked with recorded events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace tolvo::platform {

enum class InputKind { Motion, Key, Button };  // Button also covers the wheel

struct InputRecord {
  InputKind kind = InputKind::Key;
  bool injected = false;  // made by us for the technician (XTest, the injected flag of a hook)
  int x = 0;              // pointer position for Motion
  int y = 0;
  std::int64_t unixNanos = 0;
};

// A move counts only when it goes more than this many pixels from the last counted position in
// x or in y, so a mouse that jitters on the desk does not take priority from the technician.
inline constexpr int kJitterPixels = 3;

class LocalActivity {
 public:
  // Monitor thread only.
  void record(const InputRecord& r);
  // Any thread: true when the latest counted input is less than `window` before `nowNanos`.
  bool active(std::chrono::nanoseconds window, std::int64_t nowNanos) const;
  std::int64_t lastInput() const { return last_.load(); }

 private:
  std::atomic<std::int64_t> last_{0};
  bool haveRef_ = false;
  int refX_ = 0;
  int refY_ = 0;
};

// X input devices that carry synthetic events: the server's "… XTEST pointer/keyboard" slaves.
bool isInjectedDevice(std::string_view name);

}  // namespace tolvo::platform
