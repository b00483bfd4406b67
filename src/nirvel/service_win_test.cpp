#include <windows.h>
// windows.h first
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "base/unique_handle.h"
#include "base/win_handle_win.h"
#include "nirvel/command_line_win_test.h"
#include "nirvel/fake_launcher.h"
#include "nirvel/service.h"

namespace tolvo::nirvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr wchar_t kService[] = L"TolvoNirvelPruebaServicio";

// Set when the service manager started this test program as the service.
using testing::ownFlag;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Inside the service process: a service with this machine's dispatcher and test collaborators.
void runAsService(const fs::path& dir) {
  // First of all, so that the test can wait for this process, or end it, whatever happens here.
  std::ofstream(dir / "pid.txt") << GetCurrentProcessId();
  std::mutex mu;
  auto logFile = std::make_shared<std::ofstream>(dir / "servicio.log", std::ios::app);
  auto log = base::textLogger([logFile, &mu](std::string_view line) {
    std::lock_guard lock(mu);
    *logFile << line;
    logFile->flush();
  });
  ServiceSystem s;
  s.secureDataDir = [dir]() -> base::Result<std::string> { return dir.string(); };
  s.configPath = (dir / "config.json").string();
  s.configSleep = [](std::chrono::milliseconds) {};
  s.exePath = "tolvo-nirvel.exe";
  s.launcher = std::make_shared<testing::FakeLauncher>();
  s.sessionView = testing::FakeSessions{}.view();
  s.serve = [](const ipc::PipeName&, const ipc::Handler&, std::stop_token st,
               const ipc::MessageFn&) {
    base::Signal never;
    never.wait(st);
  };
  Service svc("0.10.55", log, std::move(s), [](std::stop_token st, Service&) {
    base::Signal never;
    never.wait(st);
  });
  int code = dispatchService(svc, base::narrow(kService));
  std::ofstream(dir / "fin.txt") << code;
}

using ScHandle = base::UniqueHandle<base::ZeroIsNone<SC_HANDLE, CloseServiceHandle>>;

SERVICE_STATUS waitState(SC_HANDLE service, DWORD state, std::chrono::milliseconds limit) {
  SERVICE_STATUS st{};
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (QueryServiceStatus(service, &st) && st.dwCurrentState == state) break;
    std::this_thread::sleep_for(50ms);
  }
  return st;
}

class ServiceWin : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    self_ = std::wstring(self, n);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // One folder per test: a service left behind by one test holds nothing of the next.
    dir_ = fs::path(self_).parent_path() / (std::string("servicio-prueba-") + info->name());
    probe_ = !ownFlag(L"--probe-dir=").empty();
    if (probe_) return;  // the folder belongs to the test that started this service
    removeFolder();
    fs::create_directories(dir_);
  }
  // Whatever the service process did (even crashing after it reported its stop, which leaves
  // it holding its log while the debugger looks at it), it is gone and unregistered before the
  // folder goes.
  void TearDown() override {
    if (probe_) return;
    if (service_) {
      SERVICE_STATUS st{};
      if (QueryServiceStatus(service_.get(), &st) && st.dwCurrentState != SERVICE_STOPPED) {
        ControlService(service_.get(), SERVICE_CONTROL_STOP, &st);
        waitState(service_.get(), SERVICE_STOPPED, 5s);
      }
    }
    if (HANDLE p = serviceProcess(); p != nullptr) {
      if (WaitForSingleObject(p, 5000) != WAIT_OBJECT_0) {
        TerminateProcess(p, 99);
        WaitForSingleObject(p, 5000);
      }
    }
    uninstall();
    removeFolder();
  }

  void removeFolder() {
    std::error_code ec;
    for (int i = 0; i < 50; ++i) {
      fs::remove_all(dir_, ec);
      if (!ec) return;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no se pudo borrar " << dir_.string() << ": " << ec.message();
  }

  // The service's process, from the id it wrote at its start; null when it never wrote one or
  // is already gone.
  HANDLE serviceProcess() {
    if (process_) return process_.get();
    for (int i = 0; i < 100 && !fs::exists(dir_ / "pid.txt"); ++i) {
      std::this_thread::sleep_for(20ms);
    }
    DWORD pid = 0;
    std::ifstream(dir_ / "pid.txt") >> pid;
    if (pid != 0) {
      process_.reset(OpenProcess(
          SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    }
    return process_.get();
  }

  // The exit code of the service's process once it has ended, or a text saying why there is
  // none. A service that reported its stop must also end its process cleanly.
  std::string processEnd() {
    HANDLE p = serviceProcess();
    if (p == nullptr) return "sin proceso";
    if (WaitForSingleObject(p, 15000) != WAIT_OBJECT_0) return "el proceso sigue vivo";
    DWORD code = 0;
    if (!GetExitCodeProcess(p, &code)) return "sin código de salida";
    return std::to_string(code);
  }

  // Registers this test program as a service running `test`, starts it; null when this
  // machine cannot register services.
  SC_HANDLE install(const wchar_t* test) {
    manager_.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager_) return nullptr;
    std::wstring command = L"\"" + self_ + L"\" --gtest_filter=ServiceWin." + test +
                           L" \"--probe-dir=" + dir_.wstring() + L"\"";
    auto create = [&] {
      return CreateServiceW(manager_.get(), kService, kService, SERVICE_ALL_ACCESS,
                            SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                            command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    };
    service_.reset(create());
    if (!service_) {
      if (const ScHandle old(OpenServiceW(manager_.get(), kService, SERVICE_ALL_ACCESS)); old) {
        DeleteService(old.get());
      }
      service_.reset(create());
    }
    return service_.get();
  }
  void uninstall() {
    if (service_) DeleteService(service_.get());
    service_.reset();
    process_.reset();
  }

  std::wstring self_;
  fs::path dir_;
  bool probe_ = false;
  ScHandle manager_;
  ScHandle service_;
  base::WinHandle process_;
};

TEST_F(ServiceWin, StartsUnderTheServiceManagerAndStopsOnRequest) {
  if (auto probe = ownFlag(L"--probe-dir="); !probe.empty()) {
    runAsService(probe);
    return;
  }
  std::ofstream(dir_ / "config.json")
      << R"({"server":"127.0.0.1","ports":[9],"deviceId":"d","secret":"s","name":"PC-WINE"})";
  SC_HANDLE svc = install(L"StartsUnderTheServiceManagerAndStopsOnRequest");
  if (svc == nullptr) GTEST_SKIP() << "hace falta poder registrar servicios";
  ASSERT_TRUE(StartServiceW(svc, 0, nullptr)) << GetLastError();
  SERVICE_STATUS st = waitState(svc, SERVICE_RUNNING, 20s);
  EXPECT_EQ(st.dwCurrentState, DWORD(SERVICE_RUNNING));
  EXPECT_EQ(st.dwControlsAccepted, DWORD(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  ASSERT_NE(serviceProcess(), nullptr);
  SERVICE_STATUS ctl{};
  EXPECT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &ctl)) << GetLastError();
  st = waitState(svc, SERVICE_STOPPED, 20s);
  EXPECT_EQ(st.dwCurrentState, DWORD(SERVICE_STOPPED));
  EXPECT_EQ(st.dwWin32ExitCode, DWORD(0));
  // The test run inside the service process passes, and nothing crashes on the way out.
  EXPECT_EQ(processEnd(), "0");
  uninstall();
  EXPECT_EQ(slurp(dir_ / "fin.txt"), "0");
  std::string log = slurp(dir_ / "servicio.log");
  EXPECT_NE(log.find("msg=\"Tolvo Nirvel en marcha\" version=0.10.55 equipo=PC-WINE"),
            std::string::npos)
      << log;
}

TEST_F(ServiceWin, WithoutConfigurationTheServiceStopsWithExitCodeOne) {
  if (auto probe = ownFlag(L"--probe-dir="); !probe.empty()) {
    runAsService(probe);
    return;
  }
  SC_HANDLE svc = install(L"WithoutConfigurationTheServiceStopsWithExitCodeOne");
  if (svc == nullptr) GTEST_SKIP() << "hace falta poder registrar servicios";
  ASSERT_TRUE(StartServiceW(svc, 0, nullptr)) << GetLastError();
  SERVICE_STATUS st = waitState(svc, SERVICE_STOPPED, 20s);
  EXPECT_EQ(st.dwCurrentState, DWORD(SERVICE_STOPPED));
  EXPECT_EQ(st.dwWin32ExitCode, DWORD(1));
  const std::string end = processEnd();
  // The process may have ended before its id could be opened.
  if (end != "sin proceso") {
    EXPECT_EQ(end, "0");
  }
  uninstall();
  EXPECT_EQ(slurp(dir_ / "fin.txt"), "1");
  EXPECT_NE(slurp(dir_ / "servicio.log").find("sin configuración: vuelve a instalar Tolvo Nirvel"),
            std::string::npos);
}

}  // namespace
}  // namespace tolvo::nirvel
