// The X11 privacy service. The local keyboards and pointers are detached from their master
// devices ("floated"): what they do then reaches no window, while the server's XTEST devices,
// through which the technician's input arrives, stay attached. A floating device still reports
// raw events, which is where the escape combination Ctrl+Alt+End is watched. X11 cannot keep a
// window out of the root-window capture, so the black screen is not available.
//
// What was floated is written down before it is changed, so that a helper killed outright has
// its successor put every device back where it was.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/platform.h"

namespace tolvo::privacy {

inline constexpr std::string_view kNoBlackX11 =
    "la pantalla en negro no está disponible en este sistema";

struct X11PrivacyOptions {
  std::string display;           // empty: $DISPLAY
  pid_t server = 0;              // the X server the connection must reach (0: any)
  std::filesystem::path record;  // where changed devices are written down
  // Whether the escape is watched on the XTEST keyboard too (tests that cannot make a
  // physical device press the combination through XTEST).
  bool escapeFromXTest = false;
};

// One device as it was before privacy changed it.
struct FloatedDevice {
  int id = 0;
  std::string name;
  int master = 0;
  friend bool operator==(const FloatedDevice&, const FloatedDevice&) = default;
};

class X11Privacy final : public platform::Privacy {
 public:
  // Fails when the display cannot be opened or has no XInput 2.2. Puts back what a previous
  // helper left floating (according to the record).
  static base::Result<std::shared_ptr<X11Privacy>> open(base::LoggerPtr log, X11PrivacyOptions opt);
  ~X11Privacy() override;

  base::Status apply(bool block, bool black) override;
  void setEscape(std::function<void()> onEscape) override;

  // The devices floated now.
  std::vector<FloatedDevice> floated() const;

 private:
  struct Impl;
  explicit X11Privacy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The record's default place: the user's runtime folder, else a folder of his own under /tmp.
std::filesystem::path defaultRecord(const std::string& display);

}  // namespace tolvo::privacy
