// The user-side modes that show the service to the person at the computer: the notification-area
// icon application, the one-shot status box and the send-to-technician action. They talk to the
// service only through its control pipe. What they decide (texts, icons, menu, which answer means
// what) is here and built on both systems; the Windows icon loop and system calls are in
// trayapp_win.cpp and fill TrayDeps with the real facilities.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "base/task_set.h"
#include "base/timefmt.h"
#include "ipc/request.h"
#include "tray/menu.h"
#include "winshell/winshell.h"

namespace tolvo::nirvel {

inline constexpr std::string_view kTrayClass = "TolvoNirvelTray";
inline constexpr std::string_view kTrayTitle = "Tolvo Nirvel";
inline constexpr std::string_view kTrayMutex = "Local\\TolvoNirvel-bandeja";
// Posted to a running tray by a newer one in the same session: remove the icon and end.
inline constexpr unsigned kTrayQuitMessage = 0x8000 /* WM_APP */ + 0x28;
// The attended support product's pipe, asked first by the send-to action.
inline constexpr ipc::PipeName kAttendedPipe{"TolvoLumbo-control", ipc::Access::LocalUsers};
inline constexpr std::string_view kSendToLinkName = "Tolvo (técnico de Quesna).lnk";
inline constexpr std::string_view kSendToDescription =
    "Enviar al técnico de Quesna conectado a este equipo";

// Icon resources: the mark with a green dot (on line, open) and with a red one.
inline constexpr int kIconOnline = 12;
inline constexpr int kIconOffline = 22;

inline constexpr std::chrono::milliseconds kPollEvery{3000};
inline constexpr std::chrono::milliseconds kPollLimit{4000};
inline constexpr std::chrono::milliseconds kOrderLimit{5000};
inline constexpr std::chrono::milliseconds kReportLimit{10000};

// What these modes need from the system. The Windows build fills every member with the real
// facility (systemTrayDeps); tests give their own.
struct TrayDeps {
  // One request/response exchange with a pipe within the limit.
  std::function<base::Result<ipc::Response>(const ipc::PipeName&, std::chrono::milliseconds,
                                            const ipc::Request&)>
      call;
  // The caller's session number for the requests.
  std::function<int()> mySession;
  // False only when the service is known not to be installed.
  std::function<bool()> serviceExists;
  // A branded message box (winshell::MessageBox); returns the button pressed.
  std::function<int(std::string_view text, unsigned flags)> messageBox;
  std::function<std::filesystem::path()> desktopDir;
  // Opens a text file for the user to read, without waiting.
  std::function<void(const std::filesystem::path&)> openText;
  // Whether a tray icon window exists in this session, and starting one.
  std::function<bool()> trayRunning;
  std::function<void()> startTray;
  std::function<std::string()> hostName;
  std::function<base::SysTime()> now;
  // The pipe the service listens on.
  ipc::PipeName servicePipe = ipc::kControlPipe;
};

// The names joined with ", ".
std::string joinNames(const std::vector<std::string>& names);

// The one-line state shown in the tooltip and the menu.
std::string trayStatusLine(bool reachable, const ipc::Response& last);

// What the poll thread and the icon thread share.
struct TraySnapshot {
  ipc::Response last;  // the last successful answer to "estado", kept across failed polls
  bool reachable = true;
};

// What the icon shows after one poll.
struct TrayShow {
  int icon = kIconOffline;
  std::string tooltip;
  std::optional<std::string> balloon;  // text of a balloon to show, titled with the brand
};

// "Tolvo - últimas conexiones 2025-03-07 09.05.txt" for the local time `t` at `offsetSeconds`.
std::string connectionLogFileName(base::SysTime t, int offsetSeconds);

// The tray application's decisions, shared by its two threads. The poll thread calls poll();
// the icon thread calls menu() each time the menu opens. Orders chosen in the menu run in
// background tasks owned here, so the icon thread never waits on the pipe.
class TrayApp {
 public:
  explicit TrayApp(TrayDeps deps);
  ~TrayApp();  // joins the orders still running
  TrayApp(const TrayApp&) = delete;
  TrayApp& operator=(const TrayApp&) = delete;

  // One poll of "estado". nullopt when the service is gone (the tray must end).
  std::optional<TrayShow> poll();
  // The menu as it should open now.
  std::vector<tray::Item> menu();
  TraySnapshot snapshot() const;

  // "desconectar", "reanudar", "pausar": sends it and shows what went wrong, if anything.
  void sendOrder(const std::string& cmd);
  // Exports the connection report to the desktop and opens it.
  void saveConnectionLog();

 private:
  base::Result<ipc::Response> ask(const ipc::PipeName& pipe, std::chrono::milliseconds limit,
                                  std::string cmd, std::vector<std::string> paths = {});
  void inBackground(std::function<void()> fn);

  TrayDeps deps_;
  mutable std::mutex mu_;
  TraySnapshot snap_;  // guarded by mu_
  // Poll thread only.
  int failures_ = 0;
  std::string announced_;
  base::TaskSet tasks_;
};

// The one-shot status box, offering to reactivate a paused service.
void OpenStatus(const TrayDeps& deps);
// Hands the paths to the technician of a running session, or says why not.
void SendToTech(const std::vector<std::string>& paths, const TrayDeps& deps);
// The connection report exported to the desktop and opened; errors are shown to the user.
void saveConnectionLog(const TrayDeps& deps);

// How the icon application runs; systemTrayRunOptions gives the product's.
struct TrayRunOptions {
  TrayDeps deps;
  std::string mutexName{kTrayMutex};
  std::string className{kTrayClass};
  std::filesystem::path sendToLink;  // made when missing, removed with the service; empty: none
  std::filesystem::path executable;  // what the link starts
  std::chrono::milliseconds pollEvery = kPollEvery;
  std::chrono::milliseconds retryEvery{500};  // waiting for the tray being replaced
};

// What both systems fill alike: the service's pipe, the caller's session, whether the service is
// installed, the clock. systemTrayDeps adds what is this system's own.
TrayDeps commonTrayDeps();

// The poll thread: each poll's result posted to `icon` (the icon of either system), until a stop
// or until the service is gone, when `gone` runs and the icon is told to quit.
template <typename Icon>
void pollIntoIcon(TrayApp& app, Icon& icon, std::stop_token st, std::chrono::milliseconds every,
                  const std::function<void()>& gone) {
  for (;;) {
    std::optional<TrayShow> show = app.poll();
    if (!show) {
      if (gone) gone();
      icon.Quit();
      return;
    }
    icon.Post([&icon, s = std::move(*show)] {
      icon.SetIcon(s.icon);
      icon.SetTooltip(s.tooltip);
      if (s.balloon) icon.Balloon(winshell::kBrandTitle, *s.balloon);
    });
    if (!base::sleepFor(st, every)) return;
  }
}

// The real facilities of this system:
TrayDeps systemTrayDeps();
TrayRunOptions systemTrayRunOptions();
// The icon application: runs until a newer tray replaces it or the service is uninstalled.
void runTray(TrayRunOptions options);
void RunTray();
// The Send-to link: the user's SendTo folder joined with kSendToLinkName.
std::filesystem::path sendToLink();
// False only when the service manager can be asked and says "TolvoNirvel" is not installed
// (Linux: when the program file was removed, see programInstalled).
bool serviceExists();
// Linux: false only when the program that `exeLink` (a process's /proc/<pid>/exe) runs was
// removed from its place and nothing took that place.
bool programInstalled(const std::filesystem::path& exeLink);

}  // namespace tolvo::nirvel
