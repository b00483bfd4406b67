// The tray application and the status and send-to commands on a Linux desktop: the icon in the
// X11 system tray, GTK message boxes, and the service's control socket.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "base/sync.h"
#include "base/unique_handle.h"
#include "ipc/pipe.h"
#include "nirvel/trayapp.h"
#include "tray/tray_linux.h"
#include "winshell/winshell.h"

extern char** environ;

namespace tolvo::nirvel {
namespace {

namespace box = winshell::box;

// The icon running in this process, and its thread: boxes asked for from other threads are
// shown there.
std::atomic<tray::Tray*> activeTray{nullptr};
std::atomic<std::thread::id> trayThread{};

std::filesystem::path ownExecutable() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

void startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string p = program;
  argv.push_back(p.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, p.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return;
  // Reaped by a thread of its own, so that a long-lived tray leaves no zombies behind.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

// One tray per user and display: an abstract socket name held for the tray's life.
sockaddr_un instanceAddress(const std::string& className, socklen_t& len) {
  const char* d = std::getenv("DISPLAY");
  const std::string name =
      "tolvo-" + className + "-" + std::to_string(getuid()) + "-" + std::string(d ? d : "");
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::size_t n = std::min(name.size(), sizeof a.sun_path - 2);
  name.copy(a.sun_path + 1, n);  // a leading zero: abstract, gone with the process
  len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + n);
  return a;
}

base::UniqueFd connectInstance(const std::string& className) {
  socklen_t len;
  const sockaddr_un a = instanceAddress(className, len);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), len) != 0) return {};
  return fd;
}

enum class Instance { Mine, Continue, GiveUp };

// A running tray is asked to quit, and its name awaited for about 5 s.
Instance takeInstance(const TrayRunOptions& o, base::UniqueFd& held) {
  socklen_t len;
  const sockaddr_un a = instanceAddress(o.className, len);
  for (int attempt = 0;; ++attempt) {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return Instance::Continue;  // trouble with the name never keeps the tray away
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), len) == 0 &&
        ::listen(fd.get(), 4) == 0) {
      held = std::move(fd);
      return Instance::Mine;
    }
    if (errno != EADDRINUSE) return Instance::Continue;
    // Asked on every attempt: the running tray reads only what is already there when it looks.
    if (auto other = connectInstance(o.className)) {
      [[maybe_unused]] auto n = ::write(other.get(), "salir\n", 6);
    }
    if (attempt >= 10) return Instance::GiveUp;
    std::this_thread::sleep_for(o.retryEvery);
  }
}

gboolean onQuitRequest(gint fd, GIOCondition, gpointer data) {
  base::UniqueFd c(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
  if (!c) return G_SOURCE_CONTINUE;
  char buf[8] = {};
  // A newer tray writes at once (and again on its next attempt); a caller that only looks
  // whether a tray runs writes nothing. The icon's thread never waits here.
  const ssize_t n = ::recv(c.get(), buf, sizeof buf - 1, MSG_DONTWAIT);
  if (n >= 5 && std::string_view(buf, 5) == "salir") static_cast<tray::Tray*>(data)->Quit();
  return G_SOURCE_CONTINUE;
}

bool gtkReady() {
  static const bool ok = [] {
    gdk_set_allowed_backends("x11");
    return bool(gtk_init_check(nullptr, nullptr));
  }();
  return ok;
}

// A modal box on this thread; the caller has GTK ready here.
int runBox(const std::string& text, unsigned flags) {
  const bool yesNo = (flags & 0xF) == box::kYesNo;
  GtkMessageType type = GTK_MESSAGE_INFO;
  if ((flags & 0xF0) == box::kIconQuestion) type = GTK_MESSAGE_QUESTION;
  if ((flags & 0xF0) == box::kIconWarning) type = GTK_MESSAGE_WARNING;
  // The buttons in Spanish whatever the desktop's language, as every other text here.
  GtkWidget* d = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), type, GTK_BUTTONS_NONE, "%s",
                                        text.c_str());
  if (yesNo) {
    gtk_dialog_add_buttons(GTK_DIALOG(d), "Sí", GTK_RESPONSE_YES, "No", GTK_RESPONSE_NO, nullptr);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(d), "Aceptar", GTK_RESPONSE_OK);
  }
  gtk_window_set_title(GTK_WINDOW(d), std::string(winshell::kBrandTitle).c_str());
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  if (yesNo) {
    gtk_dialog_set_default_response(
        GTK_DIALOG(d), (flags & box::kDefaultSecond) ? GTK_RESPONSE_NO : GTK_RESPONSE_YES);
  } else {
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  }
  gtk_window_present(GTK_WINDOW(d));
  const int r = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  if (!yesNo) return box::kAnswerOk;
  return r == GTK_RESPONSE_YES ? box::kAnswerYes : box::kAnswerNo;
}

int trayMessageBox(std::string_view text, unsigned flags) {
  const std::string t(text);
  tray::Tray* icon = activeTray.load();
  if (icon && std::this_thread::get_id() != trayThread.load()) {
    auto answer = std::make_shared<std::promise<int>>();
    auto got = answer->get_future();
    icon->Post([t, flags, answer] { answer->set_value(runBox(t, flags)); });
    try {
      return got.get();
    } catch (const std::future_error&) {
      // The icon went before the box could be shown: nothing was agreed to.
      return (flags & 0xF) == box::kYesNo ? box::kAnswerNo : box::kAnswerOk;
    }
  }
  if (!icon && !gtkReady()) {
    // Nobody to show it to: the text goes where a terminal user can read it.
    std::fprintf(stderr, "%s\n", t.c_str());
    return (flags & 0xF) == box::kYesNo ? box::kAnswerNo : box::kAnswerOk;
  }
  return runBox(t, flags);
}

}  // namespace

bool programInstalled(const std::filesystem::path& exeLink) {
  std::error_code ec;
  const std::string target = std::filesystem::read_symlink(exeLink, ec).string();
  if (ec || std::filesystem::exists(target, ec)) return true;
  // The kernel marks a program file taken away under a running process. An upgrade puts the
  // new file in its place, so only a path left empty means the program was removed.
  constexpr std::string_view kGone = " (deleted)";
  if (!target.ends_with(kGone)) return true;
  return std::filesystem::exists(target.substr(0, target.size() - kGone.size()), ec) || bool(ec);
}

// No service manager to ask on Linux (a missing socket may be a stopped service), but the
// service's program is the one this process runs: uninstalling takes it away.
bool serviceExists() {
  return programInstalled("/proc/self/exe");
}

// Linux file managers have no Send-to folder; files reach the technician from a terminal with
// `tolvo-nirvel --enviar`.
std::filesystem::path sendToLink() {
  return {};
}

TrayDeps systemTrayDeps() {
  TrayDeps d = commonTrayDeps();
  d.messageBox = trayMessageBox;
  d.desktopDir = []() -> std::filesystem::path {
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP)) return dir;
    return g_get_home_dir();
  };
  d.openText = [](const std::filesystem::path& file) { startDetached("xdg-open", {file}); };
  d.trayRunning = [] { return bool(connectInstance(std::string(kTrayClass))); };
  d.startTray = [] { startDetached(ownExecutable(), {"--bandeja"}); };
  d.hostName = [] {
    char buf[256] = {};
    return ::gethostname(buf, sizeof buf - 1) == 0 ? std::string(buf) : std::string();
  };
  return d;
}

TrayRunOptions systemTrayRunOptions() {
  TrayRunOptions o;
  o.deps = systemTrayDeps();
  o.executable = ownExecutable();
  return o;
}

void runTray(TrayRunOptions o) {
  base::UniqueFd instance;
  if (takeInstance(o, instance) == Instance::GiveUp) return;

  TrayApp app(o.deps);
  auto made = tray::Tray::New(
      kTrayTitle, kIconOffline, [&app] { return app.menu(); }, nullptr);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().text().c_str());
    return;
  }
  tray::Tray* icon = made->get();
  trayThread = std::this_thread::get_id();
  activeTray = icon;
  const guint watch = instance ? g_unix_fd_add(instance.get(), G_IO_IN, onQuitRequest, icon) : 0;

  std::jthread poller(
      [&](std::stop_token st) { pollIntoIcon(app, *icon, st, o.pollEvery, nullptr); });
  icon->Loop();
  if (watch) g_source_remove(watch);
  // The icon is gone: a tray waiting to take over may start while this one winds down.
  instance.reset();
  poller.request_stop();
  poller.join();
  activeTray = nullptr;
  made->reset();
}

void RunTray() {
  runTray(systemTrayRunOptions());
}

}  // namespace tolvo::nirvel
