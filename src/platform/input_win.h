// The Windows input injector: the technician's mouse and keyboard as synthetic input through
// SendInput, keys as hardware scan codes so that the user's keyboard layout applies.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <span>

#include "base/log.h"
#include "platform/input_rules.h"
#include "platform/platform.h"

namespace tolvo::platform {

// Hands input records to the system; returns how many were inserted. Tests put a recorder here.
using SendInputFn = std::function<UINT(std::span<INPUT> inputs)>;

// SendInput itself.
UINT sendInputToSystem(std::span<INPUT> inputs);

class WinInput final : public Input, public Typer {
 public:
  // `sas` and `lock` are what sas() and lock() do (the injector cannot send them itself);
  // empty ones answer with an error.
  explicit WinInput(base::LoggerPtr log, SendInputFn send = sendInputToSystem,
                    std::function<base::Status()> sas = {},
                    std::function<base::Status()> lock = {});

  base::Status mouseMove(int x, int y) override;
  base::Status mouseButton(int button, bool down) override;
  base::Status wheel(int dx, int dy) override;
  base::Status key(std::string_view code, bool down) override;
  void releaseAll() override;
  base::Status sas() override;
  base::Status lock() override;
  Typer* typer() override { return this; }

  base::Status typeRune(char32_t ch) override;

 private:
  base::Status sendMouse(DWORD flags, LONG dx, LONG dy, DWORD data);
  base::Status sendKey(WORD scan, DWORD flags);
  base::Status send(INPUT& in);

  base::LoggerPtr log_;
  SendInputFn send_;
  std::function<base::Status()> sas_;
  std::function<base::Status()> lock_;
  HeldInput held_;
  std::atomic<bool> failing_{false};  // the last SendInput inserted nothing
};

// The layout's key for a character in the keyboard layout of the foreground window's thread.
std::optional<LayoutKey> layoutKeyFor(char16_t ch);

}  // namespace tolvo::platform
