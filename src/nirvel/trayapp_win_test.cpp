#include <windows.h>
// windows.h first
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "nirvel/trayapp.h"
#include "tray/tray.h"
#include "winshell/read_link_win_test.h"
#include "winshell/winshell.h"

namespace tolvo::nirvel {
namespace {

using namespace std::chrono_literals;

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::filesystem::path testExe() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(std::wstring(self, n));
}

// A service that answers "estado" with `answer` while `up`, and is uninstalled when not
// `installed`. Message boxes are counted: none of these runs should show one.
struct ScriptedService {
  std::atomic<bool> up{true};
  std::atomic<bool> installed{true};
  std::atomic<int> calls{0};
  std::atomic<int> boxes{0};
  ipc::Response answer;

  TrayRunOptions options(std::string_view tag) {
    TrayRunOptions o;
    std::string id = std::to_string(GetCurrentProcessId()) + "-" + std::string(tag);
    o.mutexName = "Local\\TolvoTrayTest-" + id;
    o.className = "TolvoTrayTest-" + id;
    o.pollEvery = 30ms;
    o.deps.call = [this](const ipc::PipeName&, std::chrono::milliseconds,
                         const ipc::Request& req) -> base::Result<ipc::Response> {
      ++calls;
      if (!up || req.Cmd != "estado") return base::fail("el servicio no responde");
      return answer;
    };
    o.deps.serviceExists = [this] { return installed.load(); };
    o.deps.messageBox = [this](std::string_view, unsigned) { return ++boxes, 0; };
    o.executable = testExe();
    return o;
  }
};

// What the icon tells the shell, from the icon's thread, read by the test's.
class RecordingShell {
 public:
  struct Call {
    DWORD message;
    UINT flags;
    bool hasIcon;
    std::string tip, infoTitle, info;
  };
  RecordingShell() {
    tray::Tray::setShellForTest([this](DWORD m, NOTIFYICONDATAW* d) {
      std::lock_guard l(mu_);
      calls_.push_back({m, d->uFlags, d->hIcon != nullptr, base::narrow(d->szTip),
                        base::narrow(d->szInfoTitle), base::narrow(d->szInfo)});
      return TRUE;
    });
  }
  ~RecordingShell() { tray::Tray::setShellForTest(nullptr); }
  std::vector<Call> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;  // guarded by mu_
};

HWND trayWindow(const TrayRunOptions& o) {
  return FindWindowW(base::wide(o.className).c_str(), nullptr);
}

TEST(TrayRunWin, PolledStateReachesTheIconWithOneBalloon) {
  RecordingShell shell;
  ScriptedService svc;
  svc.answer.OK = true;
  svc.answer.Online = true;
  svc.answer.Techs = {"Ana", "Luis"};
  auto o = svc.options("estado");
  std::atomic<bool> done{false};
  std::jthread tray([&] {
    runTray(o);
    done = true;
  });
  ASSERT_TRUE(waitUntil([&] { return svc.calls >= 6; }, 10s));
  PostMessageW(trayWindow(o), kTrayQuitMessage, 0, 0);
  ASSERT_TRUE(waitUntil([&] { return done.load(); }, 10s));
  tray.join();

  auto calls = shell.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.front().message, static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(calls.front().tip, "Tolvo Nirvel");
  EXPECT_TRUE(calls.front().hasIcon);
  EXPECT_EQ(calls.back().message, static_cast<DWORD>(NIM_DELETE));
  int icons = 0, tips = 0, balloons = 0;
  for (const auto& c : calls) {
    if (c.message != NIM_MODIFY) continue;
    if (c.flags == NIF_ICON) ++icons;
    if (c.flags == NIF_TIP) {
      ++tips;
      EXPECT_EQ(c.tip, "Tolvo Nirvel – Conectado: Ana, Luis");
    }
    if (c.flags == NIF_INFO) {
      ++balloons;
      EXPECT_EQ(c.infoTitle, "Tolvo · Quesna Remote Support");
      EXPECT_EQ(c.info, "Ana, Luis (Quesna) está conectado a este equipo.");
    }
  }
  // Red to green once, the tooltip once, one balloon for the pair however many polls saw it.
  EXPECT_EQ(icons, 1);
  EXPECT_EQ(tips, 1);
  EXPECT_EQ(balloons, 1);
  EXPECT_EQ(svc.boxes, 0);
}

TEST(TrayRunWin, ASecondTrayInTheSessionTakesOver) {
  ScriptedService svc;
  svc.answer.OK = true;
  auto o = svc.options("relevo");
  std::atomic<bool> firstDone{false}, secondDone{false};
  std::jthread first([&] {
    runTray(o);
    firstDone = true;
  });
  ASSERT_TRUE(waitUntil([&] { return trayWindow(o) != nullptr; }, 10s));
  auto start = std::chrono::steady_clock::now();
  std::jthread second([&] {
    runTray(o);
    secondDone = true;
  });
  ASSERT_TRUE(waitUntil([&] { return firstDone.load(); }, 6s)) << "the running tray did not quit";
  // The newcomer has its own icon window a little later, and keeps running.
  ASSERT_TRUE(waitUntil([&] { return trayWindow(o) != nullptr; }, 6s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_FALSE(secondDone);
  PostMessageW(trayWindow(o), kTrayQuitMessage, 0, 0);
  ASSERT_TRUE(waitUntil([&] { return secondDone.load(); }, 10s));
}

TEST(TrayRunWin, AStartThatNeverGetsTheMutexGivesUp) {
  ScriptedService svc;
  auto o = svc.options("ocupado");
  o.retryEvery = 20ms;
  // Held by someone who has no icon window to ask.
  HANDLE held = CreateMutexW(nullptr, FALSE, base::wide(o.mutexName).c_str());
  ASSERT_NE(held, nullptr);
  auto start = std::chrono::steady_clock::now();
  runTray(o);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms) << "ten waits before giving up";
  EXPECT_EQ(svc.calls, 0) << "never polled";
  CloseHandle(held);
}

using winshell::testing::readLink;

TEST(TrayRunWin, TheSendToLinkLivesWithTheService) {
  auto dir = std::filesystem::temp_directory_path() /
             (L"tolvo-sendto-" + std::to_wstring(GetCurrentProcessId()));
  std::filesystem::remove_all(dir);
  RecordingShell shell;  // the real one takes seconds to remove an icon under Wine
  ScriptedService svc;
  svc.answer.OK = true;
  auto o = svc.options("enlace");
  o.sendToLink = dir / L"SendTo" / L"Tolvo (t\u00e9cnico de Quesna).lnk";

  std::atomic<bool> done{false};
  std::jthread tray([&] {
    runTray(o);
    done = true;
  });
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(o.sendToLink); }, 10s));
  auto f = readLink(o.sendToLink);
  EXPECT_TRUE(std::filesystem::equivalent(f.path, testExe()));
  EXPECT_EQ(f.arguments, L"--enviar");
  EXPECT_TRUE(std::filesystem::equivalent(f.workingDir, testExe().parent_path()));
  EXPECT_EQ(base::narrow(f.description), "Enviar al técnico de Quesna conectado a este equipo");

  // Uninstalled: the tray ends by itself and takes the link with it.
  svc.installed = false;
  svc.up = false;
  ASSERT_TRUE(waitUntil([&] { return done.load(); }, 10s));
  tray.join();
  EXPECT_FALSE(std::filesystem::exists(o.sendToLink));

  // Gone from the first poll, while the link is still being made: it must not stay behind.
  for (int i = 0; i < 5; ++i) {
    runTray(o);
    EXPECT_FALSE(std::filesystem::exists(o.sendToLink)) << i;
  }
  EXPECT_EQ(svc.boxes, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvo::nirvel
