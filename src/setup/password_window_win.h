// The password window of an interactive uninstallation, with the seams its tests need.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace tolvo::setup {

inline constexpr int kPasswordEditId = 203;
inline constexpr int kPasswordStatusId = 204;

struct PasswordWindowOptions {
  // How long a wait of the rules lasts on the clock (tests shorten the seconds).
  std::function<std::chrono::milliseconds(std::chrono::seconds)> scaleWait =
      [](std::chrono::seconds s) { return std::chrono::milliseconds(s); };
  // The final error box (the branded message box unless replaced).
  std::function<void(std::string_view text)> errorBox;
};

// Shows the window on the calling thread and runs its loop until it is gone. True when the
// right password was typed.
bool runPasswordWindow(std::string hash, const PasswordWindowOptions& opts = {});

}  // namespace tolvo::setup
