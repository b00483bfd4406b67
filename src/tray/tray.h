// One notification-area icon with its context menu, balloon notices and a thread-safe way to run
// work on the icon's thread. It knows nothing of the service: the caller gives the icon resource,
// the tooltip, the menu and the reactions.
//
// Everything runs on the thread that called New, which then runs Loop; other threads reach the
// icon only through Post (and Quit, which posts).
#pragma once

#include <windows.h>
// windows.h first
#include <shellapi.h>
// The system headers' macro would rename Tray::LoadIcon.
#ifdef LoadIcon
#undef LoadIcon
#endif

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tray/menu.h"

namespace tolvo::tray {

// The shell's notifications about the icon (mouse message in the low 16 bits of lParam).
inline constexpr UINT kIconMessage = WM_APP + 0x14;
// Runs the posted functions.
inline constexpr UINT kDrainMessage = WM_APP + 0x15;
// The icon's id with the shell; one icon per window.
inline constexpr UINT kIconId = 1;

using MenuFn = std::function<std::vector<Item>()>;
// Sees every message of the icon window first; a value means handled, with that result.
using HookFn = std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)>;
// The dialog windows whose keyboard handling Loop must do, asked on every message.
using DialogLister = std::function<std::vector<HWND>()>;

class Tray {
 public:
  // Registers `className` once per process, makes the hidden window that owns the icon, and adds
  // the icon (resource `iconId` at the small-icon size) with `title` as its tooltip. A left click
  // runs `onDefault`, or opens the menu when there is none. Fails only when the window cannot be
  // made.
  static base::Result<std::unique_ptr<Tray>> New(std::string_view className, std::string_view title,
                                                 int iconId, MenuFn menu,
                                                 std::function<void()> onDefault);
  // Takes the icon away and destroys the window; on the icon's thread.
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Icon resource `id` of the executable at size x size (0: the system's default icon size).
  // The caller owns the handle.
  static HICON LoadIcon(int id, int size);
  // Per-monitor (version 2) DPI awareness for the process, where the system offers it.
  static void EnableDPIAwareness();

  // Shows icon resource `id`. Nothing when it is the one shown or when it cannot be loaded; the
  // handle it replaces is released, so at most one is held.
  void SetIcon(int id);
  // Nothing when unchanged. Shown cut to 127 UTF-16 units.
  void SetTooltip(std::string_view text);
  // An information balloon; title cut to 63 units, text to 255.
  void Balloon(std::string_view title, std::string_view text);
  // Takes the icon out of the notification area.
  void Remove();
  // Runs `fn` on the icon's thread, after everything posted before it. Any thread.
  void Post(std::function<void()> fn);
  // Removes the icon and ends Loop (posted, so any thread).
  void Quit();
  // Runs the thread's messages until Quit.
  void Loop(const DialogLister& dialogs = {});

  // Set on the icon's thread before Loop.
  HookFn Hook;

  HWND window() const { return hwnd_; }
  int iconId() const { return iconId_; }
  HICON iconHandle() const { return icon_; }
  const std::string& tooltip() const { return tooltip_; }
  // The shell accepted the icon the last time it was added.
  bool added() const { return added_; }

  // Seams for tests: what receives the shell calls (Shell_NotifyIconW unless set), and what shows
  // the menu and returns the chosen command (the real menu at the cursor unless set).
  using ShellFn = std::function<BOOL(DWORD message, NOTIFYICONDATAW* data)>;
  static void setShellForTest(ShellFn fn);
  using TrackFn = std::function<UINT(HMENU menu, HWND owner)>;
  void setMenuTrackerForTest(TrackFn fn) { tracker_ = std::move(fn); }

 private:
  Tray() = default;
  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
  NOTIFYICONDATAW data(UINT flags) const;
  void add();
  void showMenu();
  void drain();

  HWND hwnd_ = nullptr;
  HICON icon_ = nullptr;  // the one icon handle held
  int iconId_ = 0;        // the resource icon_ came from
  std::string tooltip_;
  MenuFn menu_;
  std::function<void()> onDefault_;
  TrackFn tracker_;
  bool added_ = false;

  std::mutex mu_;
  std::vector<std::function<void()>> queue_;  // guarded by mu_
};

}  // namespace tolvo::tray
