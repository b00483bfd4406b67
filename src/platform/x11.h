// The Linux (X11) screen, input and local-input services of the platform record. Screen and
// input share one display connection, used only on one desk thread; the local-input monitor has
// its own connection and thread. A lost X server does not end the process: operations fail
// (captures with a temporary error) until a new connection can be opened.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/desk_thread.h"
#include "platform/platform.h"

namespace tolvo::platform {

struct X11Options {
  std::string display;      // empty: $DISPLAY
  bool useShm = true;       // false: capture with plain GetImage
  bool drawCursor = true;
  bool trackDamage = true;  // change hints from XDamage
};

namespace x11 {
struct Desk;
}

class X11Screen final : public Screen, public ChangeHints {
 public:
  explicit X11Screen(std::shared_ptr<x11::Desk> desk);
  base::Result<Image> capture(const Rect& area) override;
  std::vector<Monitor> monitors() override;
  ChangeHints* changeHints() override { return this; }
  std::optional<std::vector<Rect>> lastChanges() override;
  // Whether the latest capture went through MIT-SHM.
  bool usingShm();

 private:
  std::shared_ptr<x11::Desk> desk_;
  // Desk thread only.
  int gen_ = -1;
  int fails_ = 0;
  bool checked_ = false;
  std::string lastErr_;
  std::vector<Monitor> lastMonitors_;
};

class X11Input final : public Input, public Typer {
 public:
  X11Input(std::shared_ptr<x11::Desk> desk, std::function<base::Status()> sas,
           std::function<base::Status()> lock);
  void mouseMove(int x, int y) override;
  void mouseButton(int button, bool down) override;
  void wheel(int dx, int dy) override;
  void key(std::string_view code, bool down) override;
  void releaseAll() override;
  base::Status sas() override;
  base::Status lock() override;
  Typer* typer() override { return this; }
  void typeRune(char32_t ch) override;
  // Key codes typeRune may borrow for characters missing from the layout (for tests).
  std::vector<int> spareKeycodes();

 private:
  std::shared_ptr<x11::Desk> desk_;
  std::function<base::Status()> sas_;
  std::function<base::Status()> lock_;
};

struct X11Devices {
  std::shared_ptr<X11Screen> screen;
  std::shared_ptr<X11Input> input;
};

// Starts the desk thread and opens the display on it; fails when the display cannot be opened.
// `sas` and `lock` back the input's operations of the same name (empty: a clear error).
base::Result<X11Devices> openX11(base::LoggerPtr log, X11Options opt,
                                 std::function<base::Status()> sas = {},
                                 std::function<base::Status()> lock = {});

}  // namespace tolvo::platform
