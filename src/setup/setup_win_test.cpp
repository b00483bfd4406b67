#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "agent/config.h"
#include "base/text.h"
#include "nirvel/datadir.h"
#include "setup/steps.h"
#include "setup/win_registry.h"
#include "setup/win_service.h"

namespace tolvo::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

fs::path besideTests(const wchar_t* name) {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(std::wstring(self, n)).parent_path() / name;
}

struct ScClose {
  void operator()(SC_HANDLE h) const {
    if (h) CloseServiceHandle(h);
  }
};
using Sc = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScClose>;

// The registration as the service manager keeps it.
struct Registered {
  DWORD startType = 0, errorControl = 0, type = 0;
  std::string command, account, description;
  DWORD resetPeriod = 0;
  std::vector<std::pair<int, DWORD>> actions;
};
Registered registration(const std::string& name) {
  Registered r;
  Sc scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  Sc svc(OpenServiceW(scm.get(), base::wide(name).c_str(), SERVICE_QUERY_CONFIG));
  if (!svc) return r;
  DWORD need = 0;
  QueryServiceConfigW(svc.get(), nullptr, 0, &need);
  std::vector<BYTE> buf(need);
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (QueryServiceConfigW(svc.get(), cfg, need, &need)) {
    r.startType = cfg->dwStartType;
    r.errorControl = cfg->dwErrorControl;
    r.type = cfg->dwServiceType;
    r.command = base::narrow(cfg->lpBinaryPathName);
    if (cfg->lpServiceStartName) r.account = base::narrow(cfg->lpServiceStartName);
  }
  need = 0;
  QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &need);
  std::vector<BYTE> d(need + sizeof(SERVICE_DESCRIPTIONW));
  if (QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, d.data(), DWORD(d.size()),
                           &need)) {
    auto* desc = reinterpret_cast<SERVICE_DESCRIPTIONW*>(d.data());
    if (desc->lpDescription) r.description = base::narrow(desc->lpDescription);
  }
  need = 0;
  QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &need);
  std::vector<BYTE> f(need + sizeof(SERVICE_FAILURE_ACTIONSW));
  if (QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS, f.data(), DWORD(f.size()),
                           &need)) {
    auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(f.data());
    r.resetPeriod = fa->dwResetPeriod;
    for (DWORD i = 0; i < fa->cActions; ++i) {
      r.actions.emplace_back(int(fa->lpsaActions[i].Type), fa->lpsaActions[i].Delay);
    }
  }
  return r;
}

bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Where a service reads its configuration: the data tree of this process, and under Wine also
// the one services get there (their ProgramData is the Public profile).
std::vector<fs::path> serviceConfigPaths() {
  std::vector<fs::path> out{fs::path(base::wide(agent::ConfigPath()))};
  if (const wchar_t* pub = _wgetenv(L"PUBLIC"); pub != nullptr && underWine()) {
    out.push_back(fs::path(pub) / L"Tolvo" / L"Nirvel" / L"config.json");
  }
  return out;
}

bool waitState(ServiceControl& svc, int state, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (auto s = svc.state(); s && *s == state) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The real program registered, started with a configuration (it then keeps trying to reach an
// address where nobody answers), stopped and removed through the service manager.
TEST(SetupWin, ServiceIsCreatedStartedStoppedAndRemoved) {
  const std::string name = "TolvoNirvelPrueba";
  const std::string exe = base::narrow(besideTests(L"tolvo-nirvel.exe").wstring());
  auto svc = serviceControlNamed(name, exe);
  if (svc->exists().value_or(false)) (void)svc->remove();
  SetupSystem sys;
  sys.service = svc;
  sys.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };

  ASSERT_TRUE(createService(sys));
  ASSERT_TRUE(svc->exists().value_or(false));
  Registered r = registration(name);
  EXPECT_EQ(r.command, serviceCommandLine(exe));
  EXPECT_THAT(r.command, ::testing::EndsWith(" --servicio"));
  EXPECT_EQ(r.startType, DWORD(SERVICE_AUTO_START));
  EXPECT_EQ(r.errorControl, DWORD(SERVICE_ERROR_IGNORE));
  EXPECT_EQ(r.type & SERVICE_WIN32_OWN_PROCESS, DWORD(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(r.description, kServiceDescription);
  // Wine keeps no recovery settings; Windows must show them.
  if (!(underWine() && r.actions.empty())) {
    EXPECT_EQ(r.resetPeriod, kRecoveryResetSeconds);
    EXPECT_EQ(r.actions, (std::vector<std::pair<int, DWORD>>{{SC_ACTION_RESTART, 5000},
                                                             {SC_ACTION_RESTART, 10000},
                                                             {SC_ACTION_RESTART, 30000}}));
  }
  EXPECT_FALSE(createService(sys)) << "a second registration of the same name";

  auto dir = nirvel::SecureDataDir(nirvel::kServiceDataSub);
  ASSERT_TRUE(dir) << dir.error().text();
  agent::Config cfg;
  cfg.Server = "127.0.0.1";
  cfg.Ports = {9};
  cfg.DeviceID = "d";
  cfg.Secret = "s";
  cfg.Name = "PC-WINE";
  for (const auto& path : serviceConfigPaths()) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(cfg.Save(base::narrow(path.wstring())));
  }

  ASSERT_TRUE(startService(sys));
  EXPECT_TRUE(waitState(*svc, kServiceRunning, 20s)) << svc->state().value_or(-1);
  stopService(sys);
  EXPECT_EQ(svc->state().value_or(-1), kServiceStopped);

  ASSERT_TRUE(removeService(sys));
  EXPECT_FALSE(svc->exists().value_or(true));
  EXPECT_TRUE(removeService(sys)) << "nothing left to remove is no failure";
  auto st = startService(sys);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "el servicio no está instalado");
  std::error_code ec;
  for (const auto& path : serviceConfigPaths()) fs::remove(path, ec);
}

// The installed programs entry, the logon Run value and the product code, written and removed.
TEST(SetupWin, RegistryEntriesAndShortcut) {
  auto root = fs::temp_directory_path() / ("tolvo-setup-" + std::to_string(GetCurrentProcessId()));
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root / "Tolvo Nirvel");
  Places p = systemPlaces();
  p.installDir = base::narrow((root / "Tolvo Nirvel").wstring());
  p.exePath = p.installDir + "\\tolvo-nirvel.exe";
  p.startMenuLink = base::narrow((root / "Menu" / "Tolvo Nirvel.lnk").wstring());
  std::ofstream(fs::path(base::wide(p.exePath)), std::ios::binary) << std::string(5000, 'x');
  SetupSystem sys = setupFor(p, serviceControlNamed("TolvoNirvelPrueba", p.exePath));

  ASSERT_TRUE(sys.writeUninstallKey("0.10.55"));
  const std::string key(kUninstallKey);
  EXPECT_EQ(readString(key, "DisplayName"), "Tolvo Nirvel");
  EXPECT_EQ(readString(key, "DisplayVersion"), "0.10.55");
  EXPECT_EQ(readString(key, "Publisher"), "Grupo Quesna");
  EXPECT_EQ(readString(key, "DisplayIcon"), p.exePath);
  EXPECT_EQ(readString(key, "InstallLocation"), p.installDir);
  EXPECT_EQ(readString(key, "UninstallString"), "\"" + p.exePath + "\" /desinstalar");
  auto k = openKey(key, KEY_QUERY_VALUE);
  ASSERT_TRUE(k);
  for (auto [name, want] :
       {std::pair{L"NoModify", 1u}, {L"NoRepair", 1u}, {L"EstimatedSize", 4u}}) {
    DWORD v = 0, size = sizeof v, type = 0;
    ASSERT_EQ(RegQueryValueExW(k->get(), name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_DWORD));
    EXPECT_EQ(v, want);
  }
  k.value().reset();
  EXPECT_EQ(sys.installedVersion(), "0.10.55");
  sys.setProductCode("");
  EXPECT_EQ(sys.productCode(), "") << "an empty code writes nothing";
  sys.setProductCode("{0C0DE000-1111-2222-3333-444455556666}");
  EXPECT_EQ(sys.productCode(), "{0C0DE000-1111-2222-3333-444455556666}");
  sys.removeUninstallKey();
  EXPECT_EQ(sys.installedVersion(), "");
  EXPECT_FALSE(openKey(key, KEY_QUERY_VALUE));

  ASSERT_TRUE(sys.setRunKey(true));
  EXPECT_EQ(readString(std::string(kRunKey), "Tolvo Nirvel"), "\"" + p.exePath + "\" --bandeja");
  ASSERT_TRUE(sys.setRunKey(false));
  EXPECT_EQ(readString(std::string(kRunKey), "Tolvo Nirvel"), "");

  ASSERT_TRUE(sys.createStartMenu());
  EXPECT_TRUE(fs::exists(base::wide(p.startMenuLink)));
  sys.removeStartMenu();
  EXPECT_FALSE(fs::exists(base::wide(p.startMenuLink)));
  fs::remove_all(root, ec);
}

// A program file still running cannot be deleted on Windows: it moves aside to ".old" and the
// new one takes its name.
TEST(SetupWin, CopyOverARunningProgramLeavesTheOldOneAside) {
  auto root = fs::temp_directory_path() / ("tolvo-copia-" + std::to_string(GetCurrentProcessId()));
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root);
  const fs::path running = root / "tolvo-nirvel.exe";
  fs::copy_file(besideTests(L"tolvo-nirvel.exe"), running);
  // A process of that program, suspended at its start: its file is in use as a loaded image.
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring line = L"\"" + running.wstring() + L"\"";
  ASSERT_TRUE(CreateProcessW(running.c_str(), line.data(), nullptr, nullptr, FALSE,
                             CREATE_SUSPENDED, nullptr, nullptr, &si, &pi))
      << GetLastError();
  const bool deletable = DeleteFileW(running.c_str()) != 0;
  const fs::path fresh = root / "nuevo.exe";
  std::ofstream(fresh, std::ios::binary) << "versión nueva";
  auto st = deletable ? base::Status(base::ok())
                      : copyFile(base::narrow(fresh.wstring()), base::narrow(running.wstring()));
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 5000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  if (deletable) GTEST_SKIP() << "this system deletes a running program's file";
  ASSERT_TRUE(st) << st.error().text();
  std::ifstream in(running, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "versión nueva");
  EXPECT_TRUE(fs::exists(root / "tolvo-nirvel.exe.old"));
  EXPECT_FALSE(fs::exists(root / "tolvo-nirvel.exe.nuevo"));
  in.close();
  fs::remove_all(root, ec);
}

// The three step lists end to end on this system: the real program installed into a folder of
// its own, registered and started by the service manager, upgraded in place and removed.
TEST(SetupWin, InstallUpgradeAndUninstallSteps) {
  // The service reads the data tree its own ProgramData names; under Wine that is the Public
  // profile, so this process uses the same one for the length of the test.
  std::wstring oldData = _wgetenv(L"ProgramData") ? _wgetenv(L"ProgramData") : L"";
  const wchar_t* pub = _wgetenv(L"PUBLIC");
  if (underWine() && pub != nullptr) _wputenv_s(L"ProgramData", pub);
  struct Restore {
    std::wstring value;
    ~Restore() { _wputenv_s(L"ProgramData", value.c_str()); }
  } restore{oldData};

  auto root = fs::temp_directory_path() / ("tolvo-pasos-" + std::to_string(GetCurrentProcessId()));
  std::error_code ec;
  fs::remove_all(root, ec);
  Places p = systemPlaces();
  p.installDir = base::narrow((root / "Tolvo Nirvel").wstring());
  p.exePath = p.installDir + "\\tolvo-nirvel.exe";
  p.startMenuLink = base::narrow((root / "Menu" / "Tolvo Nirvel.lnk").wstring());
  auto svc = serviceControlNamed("TolvoNirvelPasos", p.exePath);
  if (svc->exists().value_or(false)) (void)svc->remove();
  SetupSystem sys = setupFor(p, svc);
  sys.runningExe = base::narrow(besideTests(L"tolvo-nirvel.exe").wstring());
  int later = 0;
  sys.removeFilesLater = [&] { ++later; };

  agent::Config cfg;
  cfg.Server = "127.0.0.1";
  cfg.Ports = {9};
  cfg.DeviceID = "d";
  cfg.Secret = "s";
  cfg.Name = "PC-PASOS";
  ASSERT_TRUE(Install(sys, cfg, "0.10.55"));
  EXPECT_TRUE(fs::exists(base::wide(p.exePath)));
  EXPECT_EQ(agent::LoadConfig(p.configPath)->Name, "PC-PASOS");
  EXPECT_TRUE(waitState(*svc, kServiceRunning, 20s));
  EXPECT_EQ(readString(std::string(kUninstallKey), "DisplayVersion"), "0.10.55");
  EXPECT_EQ(readString(std::string(kRunKey), "Tolvo Nirvel"), "\"" + p.exePath + "\" --bandeja");
  EXPECT_TRUE(fs::exists(base::wide(p.startMenuLink)));
  EXPECT_EQ(Installed(sys).name, "PC-PASOS");

  ASSERT_TRUE(Upgrade(sys, "0.10.56", ""));
  EXPECT_TRUE(waitState(*svc, kServiceRunning, 20s));
  EXPECT_EQ(readString(std::string(kUninstallKey), "DisplayVersion"), "0.10.56");
  EXPECT_EQ(agent::LoadConfig(p.configPath)->Server, "127.0.0.1");

  ASSERT_TRUE(Uninstall(sys, false));
  EXPECT_FALSE(svc->exists().value_or(true));
  EXPECT_EQ(readString(std::string(kRunKey), "Tolvo Nirvel"), "");
  EXPECT_EQ(readString(std::string(kUninstallKey), "DisplayVersion"), "");
  EXPECT_FALSE(fs::exists(base::wide(p.startMenuLink)));
  EXPECT_FALSE(fs::exists(base::wide(p.dataDir)));
  EXPECT_EQ(later, 1);
  fs::remove_all(root, ec);
}

TEST(SetupWin, TheDelayedRemovalCommand) {
  EXPECT_EQ(removeLaterCommand("C:\\ProgramData\\Tolvo\\Nirvel\\config.json",
                               "C:\\Program Files\\Tolvo Nirvel"),
            "ping 127.0.0.1 -n 15 >nul 2>&1 & if not exist "
            "\"C:\\ProgramData\\Tolvo\\Nirvel\\config.json\" rmdir /s /q "
            "\"C:\\Program Files\\Tolvo Nirvel\" >nul 2>&1");
  EXPECT_EQ(serviceCommandLine("C:\\Program Files\\Tolvo Nirvel\\tolvo-nirvel.exe"),
            "\"C:\\Program Files\\Tolvo Nirvel\\tolvo-nirvel.exe\" --servicio");
}

}  // namespace
}  // namespace tolvo::setup
