// The helper process's screen and input on the desk thread: every capture and injection runs
// there, after the thread has followed the input desktop. The capture surface is rebuilt when
// the desktop changes, and failures are logged sparsely because a screen stream retries them on
// every tick.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"
#include "platform/desk_follow.h"
#include "platform/platform.h"

namespace tolvo::platform {

// A screen whose capture surface can be dropped and set up again on the next capture.
class SurfaceScreen : public Screen {
 public:
  virtual void release() = 0;
};

// Whether the `fails`-th capture failure in a row is worth a log line: the first, every 300th,
// and any whose text differs from the one before.
bool logCaptureFailure(int fails, std::string_view err, std::string_view lastErr);

// "(x0,y0)-(x1,y1)", how an area appears in the log.
std::string areaText(const Rect& r);

class HelperScreen final : public Screen {
 public:
  HelperScreen(std::shared_ptr<Desk> desk, std::unique_ptr<SurfaceScreen> inner,
               base::LoggerPtr log);
  base::Result<Image> capture(const Rect& area) override;
  std::vector<Monitor> monitors() override;

 private:
  base::Result<Image> captureOnDesk(const Rect& area);

  std::shared_ptr<Desk> desk_;
  std::unique_ptr<SurfaceScreen> inner_;
  base::LoggerPtr log_;
  // Desk thread only.
  std::uint64_t gen_ = 0;  // desktop generation the surface was made for
  int fails_ = 0;          // capture failures in a row
  bool checked_ = false;   // the first good capture on this desktop was checked for black
  std::string lastErr_;
};

class HelperInput final : public Input, public Typer {
 public:
  HelperInput(std::shared_ptr<Desk> desk, std::shared_ptr<Input> inner,
              std::function<base::Status()> sas, std::function<base::Status()> lock);

  base::Status mouseMove(int x, int y) override;
  base::Status mouseButton(int button, bool down) override;
  base::Status wheel(int dx, int dy) override;
  base::Status key(std::string_view code, bool down) override;
  void releaseAll() override;
  // These ask someone else (the service) and do not need the desk thread.
  base::Status sas() override;
  base::Status lock() override;
  Typer* typer() override { return inner_->typer() ? this : nullptr; }
  base::Status typeRune(char32_t ch) override;

 private:
  std::shared_ptr<Desk> desk_;
  std::shared_ptr<Input> inner_;
  std::function<base::Status()> sas_;
  std::function<base::Status()> lock_;
};

}  // namespace tolvo::platform
