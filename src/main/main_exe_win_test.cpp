#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "ipc/request.h"
#include "nirvel/hidden.h"
#include "nirvel/selfupdate.h"
#include "nirvel/test_support.h"
#include "wallpaper/wallpaper.h"

namespace tolvo::main {
namespace {

// tolvo-nirvel.exe is built beside the test program.
std::string exePath() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  auto path = std::filesystem::path(std::wstring(self, n)).parent_path() / L"tolvo-nirvel.exe";
  return path.string();
}

// The service starts the downloaded program as the updater, detached; ordered another version
// than its own, the updater changes nothing and leaves the failure for the service.
TEST(ExecutableWin, DetachedUpdaterOfAnotherVersionLeavesTheFailure) {
  std::string exe = exePath();
  if (!std::filesystem::exists(exe)) GTEST_SKIP() << "falta " << exe;
  nirvel::testing::ScopedProgramData data;
  const std::filesystem::path nirvelDir = std::filesystem::path(data.root()) / "Tolvo" / "Nirvel";
  const std::filesystem::path updates = nirvelDir / "actualizacion";
  std::filesystem::create_directories(updates);
  const auto program = updates / "tolvo-nirvel-2.0.exe";
  std::filesystem::copy_file(exe, program);
  ASSERT_TRUE(nirvel::ApplyUpdate(program.string(), "2.0"));
  std::pair<std::string, std::string> failure;
  for (int i = 0; i < 600 && failure.second.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    failure = nirvel::TakeUpdateFailure(nirvelDir.string());
  }
  EXPECT_EQ(failure.first, "2.0");
  EXPECT_EQ(failure.second, "el programa descargado es la versión " TOLVO_VERSION " y no la 2.0");
  // The updater is gone once its log is closed: wait for the file to be free before cleaning up.
  for (int i = 0; i < 100; ++i) {
    std::error_code ec;
    std::filesystem::remove(program, ec);
    if (!ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The wallpaper switch as the service starts it: "azul" keeps the user's desktop colour and
// wallpaper in the state file and shows the plain picture, "normal" puts them back and removes
// the file. The kept colour is the one both processes saw before.
TEST(ExecutableWin, WallpaperSwitchGoesPlainAndBack) {
  std::string exe = exePath();
  if (!std::filesystem::exists(exe)) GTEST_SKIP() << "falta " << exe;
  const auto folder = wallpaper::stateFolder();
  std::filesystem::remove(folder / wallpaper::kStateFile);
  const COLORREF before = GetSysColor(COLOR_DESKTOP);
  auto on = nirvel::hidden(exe, {"--fondo=azul"});
  ASSERT_TRUE(on) << on.error().text();
  std::ifstream in(folder / wallpaper::kStateFile);
  auto kept = wallpaper::savedFromJson(std::string(std::istreambuf_iterator<char>(in), {}));
  in.close();
  ASSERT_TRUE(kept) << "the state file after --fondo=azul";
  EXPECT_EQ(kept->color, before);
  EXPECT_TRUE(std::filesystem::exists(folder / wallpaper::kPictureFile));
  auto off = nirvel::hidden(exe, {"--fondo=normal"});
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_FALSE(std::filesystem::exists(folder / wallpaper::kStateFile));
  EXPECT_FALSE(std::filesystem::exists(folder / wallpaper::kPictureFile));
}

// What the product executable carries: its icons, the wallpaper logo, the manifest and the
// version record, all compiled in from the resource scripts.
TEST(ExecutableWin, CarriesItsResources) {
  if (!std::filesystem::exists(exePath())) GTEST_SKIP() << "falta " << exePath();
  HMODULE exe = LoadLibraryExW(base::wide(exePath()).c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(exe, nullptr);
  auto bytes = [&](LPCWSTR type, LPCWSTR name) -> std::string_view {
    HRSRC r = FindResourceW(exe, name, type);
    if (r == nullptr) return {};
    HGLOBAL g = LoadResource(exe, r);
    return {static_cast<const char*>(LockResource(g)), SizeofResource(exe, r)};
  };
  for (int icon : {2, 12, 22}) {
    EXPECT_FALSE(bytes(RT_GROUP_ICON, MAKEINTRESOURCEW(icon)).empty()) << icon;
    HICON small =
        static_cast<HICON>(LoadImageW(exe, MAKEINTRESOURCEW(icon), IMAGE_ICON, 16, 16, 0));
    EXPECT_NE(small, nullptr) << icon;
    if (small != nullptr) DestroyIcon(small);
  }
  auto logo = bytes(RT_RCDATA, MAKEINTRESOURCEW(40));
  ASSERT_GT(logo.size(), 24u);
  EXPECT_EQ(logo.substr(1, 3), "PNG");
  // 974 x 780, big-endian in the header chunk.
  auto be32 = [&](size_t at) {
    return (static_cast<unsigned>(static_cast<unsigned char>(logo[at])) << 24) |
           (static_cast<unsigned>(static_cast<unsigned char>(logo[at + 1])) << 16) |
           (static_cast<unsigned>(static_cast<unsigned char>(logo[at + 2])) << 8) |
           static_cast<unsigned>(static_cast<unsigned char>(logo[at + 3]));
  };
  EXPECT_EQ(be32(16), 974u);
  EXPECT_EQ(be32(20), 780u);

  std::string manifest(bytes(RT_MANIFEST, MAKEINTRESOURCEW(1)));
  for (const char* want :
       {"PerMonitorV2", "asInvoker", "Microsoft.Windows.Common-Controls", "version=\"6.0.0.0\""}) {
    EXPECT_NE(manifest.find(want), std::string::npos) << want;
  }
  // The version record names this build's version (its texts are UTF-16).
  auto record = bytes(RT_VERSION, MAKEINTRESOURCEW(1));
  std::wstring version = base::wide(TOLVO_VERSION);
  std::string_view wanted(reinterpret_cast<const char*>(version.data()),
                          version.size() * sizeof(wchar_t));
  EXPECT_NE(record.find(wanted), std::string_view::npos);
  FreeLibrary(exe);
}

// The program started with `args`, its handle kept so that the test can wait for it with a limit
// (and end it should it hang).
struct Started {
  PROCESS_INFORMATION pi{};
  explicit Started(const std::vector<std::string>& args) {
    std::vector<std::string> line{exePath()};
    line.insert(line.end(), args.begin(), args.end());
    std::wstring cmd = base::wide(base::joinWindowsArgs(line));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
      pi = {};
    }
  }
  ~Started() {
    if (pi.hProcess == nullptr) return;
    if (WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi.hProcess, 99);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  // The exit code, or -1 when it did not end within `ms`.
  long waitExit(DWORD ms) {
    if (WaitForSingleObject(pi.hProcess, ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    return static_cast<long>(code);
  }
};

TEST(ExecutableWin, TrayEndsByItselfWhenTheServiceIsNotInstalled) {
  if (!std::filesystem::exists(exePath())) GTEST_SKIP() << "falta " << exePath();
  Started tray({"--bandeja"});
  ASSERT_NE(tray.pi.hProcess, nullptr);
  EXPECT_EQ(tray.waitExit(30000), 0);
}

struct Box {
  HWND window = nullptr;
  std::string title, text;
};

// The message box a process shows, once it is there.
Box findBox(DWORD pid, std::chrono::seconds limit) {
  struct Search {
    DWORD pid;
    HWND found;
  } search{pid, nullptr};
  auto end = std::chrono::steady_clock::now() + limit;
  while (search.found == nullptr && std::chrono::steady_clock::now() < end) {
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
          auto* s = reinterpret_cast<Search*>(p);
          DWORD owner = 0;
          GetWindowThreadProcessId(w, &owner);
          wchar_t cls[64];
          GetClassNameW(w, cls, 64);
          if (owner == s->pid && std::wstring_view(cls) == L"#32770" && IsWindowVisible(w)) {
            s->found = w;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    if (search.found == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Box b;
  b.window = search.found;
  if (b.window == nullptr) return b;
  wchar_t buf[1024];
  GetWindowTextW(b.window, buf, 1024);
  b.title = base::narrow(buf);
  GetDlgItemTextW(b.window, 0xFFFF, buf, 1024);  // the box's text
  b.text = base::narrow(buf);
  return b;
}

TEST(ExecutableWin, StatusAndSendToTellTheUserInTheBrandedBox) {
  if (!std::filesystem::exists(exePath())) GTEST_SKIP() << "falta " << exePath();
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--abrir"}, "Tolvo Nirvel no está instalado en este equipo."},
      {{"--enviar", "C:\\informe de ventas.pdf"},
       "Ahora mismo no hay ninguna sesión de soporte de Quesna en este equipo."},
      {{"--enviar"},
       "Para enviar archivos al técnico, selecciónalos en el Explorador y usa\nclic derecho > "
       "Enviar a > Tolvo."},
  };
  for (const auto& c : cases) {
    Started p(c.args);
    ASSERT_NE(p.pi.hProcess, nullptr);
    Box box = findBox(p.pi.dwProcessId, std::chrono::seconds(30));
    ASSERT_NE(box.window, nullptr) << c.args[0];
    EXPECT_EQ(box.title, "Tolvo · Quesna Remote Support");
    EXPECT_EQ(box.text, c.want) << c.args[0];
    PostMessageW(box.window, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(p.waitExit(30000), 0) << c.args[0];
  }
}

// Send-to with real pipes: the attended product is tried first, and the service's own reason is
// what the user reads when no session takes the files.
TEST(ExecutableWin, SendToAsksThePipesInTurn) {
  if (!std::filesystem::exists(exePath())) GTEST_SKIP() << "falta " << exePath();
  std::mutex mu;
  std::vector<std::string> asked;  // guarded by mu
  auto serve = [&](ipc::PipeName pipe, ipc::Response answer) {
    return std::jthread([&, pipe, answer](std::stop_token st) {
      ipc::Serve(
          pipe,
          [&, pipe, answer](const std::string& cmd, const std::vector<std::string>& paths, int,
                            const std::string&) {
            std::lock_guard l(mu);
            asked.push_back(std::string(pipe.name) + " " + cmd + " " +
                            (paths.empty() ? "" : paths[0]));
            return answer;
          },
          st, [](const std::string&) {});
    });
  };
  const ipc::PipeName attended{"TolvoLumbo-control", ipc::Access::LocalUsers};
  {
    auto service = serve(ipc::kControlPipe, ipc::reply(false, "No hay ningún técnico conectado."));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Started p({"--enviar", "C:\\informe.pdf"});
    Box box = findBox(p.pi.dwProcessId, std::chrono::seconds(30));
    ASSERT_NE(box.window, nullptr);
    EXPECT_EQ(box.text, "No hay ningún técnico conectado.");
    PostMessageW(box.window, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(p.waitExit(30000), 0);
  }
  {
    auto product = serve(attended, ipc::reply(true));
    auto service = serve(ipc::kControlPipe, ipc::reply(true));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Started p({"--enviar", "C:\\informe.pdf"});
    EXPECT_EQ(p.waitExit(30000), 0) << "taken silently";
  }
  std::lock_guard l(mu);
  EXPECT_EQ(asked, (std::vector<std::string>{"TolvoNirvel-control enviar C:\\informe.pdf",
                                             "TolvoLumbo-control enviar C:\\informe.pdf"}));
}

}  // namespace
}  // namespace tolvo::main
