#include <windows.h>

#include <memory>
#include <system_error>
#include <thread>

#include "base/sync.h"
#include "base/text.h"
#include "base/unique_handle.h"
#include "base/win_handle_win.h"
#include "nirvel/sessions.h"
#include "nirvel/trayapp.h"
#include "tray/tray.h"
#include "winshell/winshell.h"

namespace tolvo::nirvel {
namespace {

using ScHandle = base::UniqueHandle<base::ZeroIsNone<SC_HANDLE, CloseServiceHandle>>;

std::filesystem::path ownExecutable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return std::filesystem::path(buf.substr(0, n));
    buf.resize(buf.size() * 2);
  }
}

// Starts a program without waiting for it; the handles go at once.
void startDetached(const std::filesystem::path& program, const std::vector<std::string>& args,
                   bool searchPath) {
  std::vector<std::string> line{base::narrow(program.wstring())};
  line.insert(line.end(), args.begin(), args.end());
  std::wstring cmdline = base::wide(base::joinWindowsArgs(line));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(searchPath ? nullptr : program.c_str(), cmdline.data(), nullptr, nullptr,
                     FALSE, CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &pi)) {
    const base::WinHandle thread(pi.hThread), process(pi.hProcess);
  }
}

std::filesystem::path utf8Path(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

enum class Instance { Mine, Continue, GiveUp };

// One tray per session: a running one is asked to quit, and its mutex is awaited for about 5 s.
Instance takeInstance(const TrayRunOptions& o, base::WinHandle& mutex) {
  std::wstring name = base::wide(o.mutexName), cls = base::wide(o.className);
  for (int attempt = 0;; ++attempt) {
    base::WinHandle h(CreateMutexW(nullptr, FALSE, name.c_str()));
    DWORD err = GetLastError();
    if (!h) return Instance::Continue;  // mutex trouble never keeps the tray away
    if (err != ERROR_ALREADY_EXISTS) {
      mutex = std::move(h);
      return Instance::Mine;
    }
    h.reset();
    if (attempt == 0) {
      if (HWND other = FindWindowW(cls.c_str(), nullptr)) {
        PostMessageW(other, kTrayQuitMessage, 0, 0);
      }
    }
    if (attempt >= 10) return Instance::GiveUp;
    Sleep(static_cast<DWORD>(o.retryEvery.count()));
  }
}

}  // namespace

bool serviceExists() {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return true;
  ScHandle svc(OpenServiceW(scm.get(), L"TolvoNirvel", SERVICE_QUERY_STATUS));
  if (svc) return true;
  return GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST;
}

std::filesystem::path sendToLink() {
  return winshell::SendToDir() / utf8Path(kSendToLinkName);
}

TrayDeps systemTrayDeps() {
  TrayDeps d = commonTrayDeps();
  d.messageBox = [](std::string_view text, unsigned flags) {
    return winshell::MessageBox(text, flags);
  };
  d.desktopDir = [] { return winshell::DesktopDir(); };
  d.openText = [](const std::filesystem::path& file) {
    startDetached(L"notepad.exe", {base::narrow(file.wstring())}, true);
  };
  d.trayRunning = [] { return FindWindowW(base::wide(kTrayClass).c_str(), nullptr) != nullptr; };
  d.startTray = [] { startDetached(ownExecutable(), {"--bandeja"}, false); };
  d.hostName = [] { return HostName(); };
  return d;
}

TrayRunOptions systemTrayRunOptions() {
  TrayRunOptions o;
  o.deps = systemTrayDeps();
  o.sendToLink = sendToLink();
  o.executable = ownExecutable();
  return o;
}

void runTray(TrayRunOptions o) {
  base::WinHandle mutex;
  if (takeInstance(o, mutex) == Instance::GiveUp) return;

  TrayApp app(o.deps);
  base::TaskSet background;
  if (!o.sendToLink.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(o.sendToLink, ec)) {
      winshell::Shortcut link{o.sendToLink, o.executable, "--enviar", o.executable.parent_path(),
                              std::string(kSendToDescription)};
      // A link that cannot be made now is tried again at the next start.
      (void)background.spawn([link](std::stop_token) { (void)winshell::CreateShortcut(link); });
    }
  }

  auto made = tray::Tray::New(
      o.className, kTrayTitle, kIconOffline, [&app] { return app.menu(); }, nullptr);
  if (!made) return;
  tray::Tray* icon = made->get();
  icon->Hook = [icon](HWND, UINT msg, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (msg != kTrayQuitMessage) return std::nullopt;
    icon->Quit();
    return 0;
  };

  std::jthread poller([&](std::stop_token st) {
    pollIntoIcon(app, *icon, st, o.pollEvery, [&] {
      // Uninstalled: the link would lead nowhere. A link still being made is waited for, or it
      // would be written after its removal.
      background.joinAll();
      if (!o.sendToLink.empty()) {
        std::error_code ec;
        std::filesystem::remove(o.sendToLink, ec);
      }
    });
  });
  icon->Loop();
  // The icon is gone: a tray waiting to take over may start while this one winds down.
  mutex.reset();
  // The poller goes before the icon it posts to, the orders before the app they belong to.
  poller.request_stop();
  poller.join();
  made->reset();
}

void RunTray() {
  tray::Tray::EnableDPIAwareness();
  runTray(systemTrayRunOptions());
}

}  // namespace tolvo::nirvel
