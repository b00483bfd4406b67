// The uninstall password window on Linux (GTK 3). It knows nothing of the password rules: each
// entry goes to `enter`, whose answer says what to show and whether the window ends. The glue
// at the bottom adapts the setup package's PasswordTries without a dependency on it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace tolvo::setupui {

struct PasswordAnswer {
  enum class Kind { Empty, Accepted, Wrong, TooMany };
  Kind kind = Kind::Empty;
  std::string status;           // for the status line
  std::chrono::seconds wait{};  // the entry stays disabled this long
};

struct PasswordWindowOptions {
  // How long a wait lasts on the clock (tests shorten the seconds).
  std::function<std::chrono::milliseconds(std::chrono::seconds)> scaleWait =
      [](std::chrono::seconds s) { return std::chrono::milliseconds(s); };
  // The final error box after too many wrong entries (the message box unless replaced).
  std::function<void(std::string_view text)> errorBox;
};

// Shows the window and runs its loop on the calling thread until it is gone. True when an
// entry was accepted. False when closed, cancelled, or after TooMany (whose status goes to the
// error box). Needs a display: check HasDisplay() first.
bool askPassword(const std::function<PasswordAnswer(std::string_view password)>& enter,
                 const PasswordWindowOptions& opts = {});

// True when GTK can open the display this process was given.
bool HasDisplay();

// For setup::PasswordTries (or anything with the same enter()/Kind): the window over its rules.
template <class Tries>
bool askPasswordGtk(Tries& tries, const PasswordWindowOptions& opts = {}) {
  return askPassword(
      [&tries](std::string_view password) {
        const auto o = tries.enter(password);
        using K = typename Tries::Kind;
        PasswordAnswer a;
        a.kind = o.kind == K::Accepted  ? PasswordAnswer::Kind::Accepted
                 : o.kind == K::Wrong   ? PasswordAnswer::Kind::Wrong
                 : o.kind == K::TooMany ? PasswordAnswer::Kind::TooMany
                                        : PasswordAnswer::Kind::Empty;
        a.status = std::string(o.status);
        a.wait = o.wait;
        return a;
      },
      opts);
}

}  // namespace tolvo::setupui
