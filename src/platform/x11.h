// The Linux (X11) screen, input and local-input services of the platform record. Screen and
// input share one display connection, used only on one desk thread; the local-input monitor has
// its own connection and thread. A lost X server does not end the process: operations fail
// (captures with a temporary error) until a new connection can be opened.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "platform/desk_thread.h"
#include "platform/local_activity.h"
#include "platform/platform.h"

namespace tolvo::platform {

struct X11Options {
  std::string display;  // empty: $DISPLAY
  bool useShm = true;   // false: capture with plain GetImage
  bool drawCursor = true;
  bool trackDamage = true;  // change hints from XDamage
  // The helper's display: every connection must reach this X server process (0: any), and one
  // that was lost is never reopened — whatever server takes the number later is not the
  // session's.
  pid_t server = 0;
  bool reopen = true;
};

// The X server process a helper's display must be served by: the one the service vetted and
// named in the helper's environment, else the trusted server behind $DISPLAY; 0 when none.
pid_t sessionXServer();

namespace x11 {
struct Desk;
}

class X11Screen final : public Screen, public ChangeHints {
 public:
  explicit X11Screen(std::shared_ptr<x11::Desk> desk);
  base::Result<Image> capture(const Rect& area) override { return grab(area, false); }
  base::Result<Image> captureAnyOrder(const Rect& area) override { return grab(area, true); }
  std::vector<Monitor> monitors() override;
  ChangeHints* changeHints() override { return this; }
  std::optional<std::vector<Rect>> lastChanges() override;
  std::optional<bool> pending() override;
  // Whether the latest capture went through MIT-SHM.
  bool usingShm();

 private:
  base::Result<Image> grab(const Rect& area, bool anyOrder);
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
  base::Status mouseMove(int x, int y) override;
  base::Status mouseButton(int button, bool down) override;
  base::Status wheel(int dx, int dy) override;
  base::Status key(std::string_view code, bool down) override;
  void releaseAll() override;
  base::Status sas() override;
  base::Status lock() override;
  Typer* typer() override { return this; }
  base::Status typeRune(char32_t ch) override;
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

// Starts the desk thread; the display is opened by the first operation and reopened after the
// server went away (captures fail with a temporary error until then). `sas` and `lock` back the
// input's operations of the same name (empty: a clear error).
X11Devices makeX11(base::LoggerPtr log, X11Options opt, std::function<base::Status()> sas = {},
                   std::function<base::Status()> lock = {});

// makeX11, but fails when the display cannot be opened now.
base::Result<X11Devices> openX11(base::LoggerPtr log, X11Options opt,
                                 std::function<base::Status()> sas = {},
                                 std::function<base::Status()> lock = {});

// Watches the physical keyboard and mouse with XInput 2 raw events on a thread and connection
// of its own, started by the earliest active(). Events of the server's XTEST devices (which is
// where the technician's input comes from) never count. `blocked` (may be empty) answers true
// while privacy blocking is on, when the local user never counts either.
class X11LocalInput final : public LocalInput {
 public:
  // `server` (0: any) is the X server process the connection must reach, as in X11Options.
  X11LocalInput(base::LoggerPtr log, std::string display, std::function<bool()> blocked = {},
                pid_t server = 0);
  ~X11LocalInput() override;
  bool active(std::chrono::nanoseconds window) override;

  // Raw events seen from XTEST devices and from other devices (for tests and diagnostics).
  int injectedEvents() const { return injected_.load(); }
  int localEvents() const { return local_.load(); }
  // Waits until the monitor thread listens (or gave up); true when it listens.
  bool waitReady(std::chrono::milliseconds limit);

 private:
  void start();
  void run(std::stop_token st);

  pid_t server_ = 0;
  base::LoggerPtr log_;
  std::string display_;
  std::function<bool()> blocked_;
  LocalActivity activity_;
  std::atomic<int> injected_{0};
  std::atomic<int> local_{0};
  std::once_flag once_;
  std::mutex mu_;
  std::condition_variable cv_;
  int state_ = 0;  // 0 starting, 1 listening, 2 gave up
  int wake_[2] = {-1, -1};
  std::jthread thread_;
};

}  // namespace tolvo::platform
