#include <windows.h>
// windows.h first
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "base/unique_handle.h"
#include "main/launch.h"

namespace tolvo::main {
namespace {

constexpr wchar_t kProbeService[] = L"TolvoNirvelPruebaArranque";

// The value of --probe-out= on this program's own command line; set when the service manager
// started this test program as a service (below).
std::wstring probeOut() {
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
  std::wstring out;
  for (int i = 1; i < count; ++i) {
    std::wstring_view a = args[i];
    if (a.starts_with(L"--probe-out=")) out = a.substr(12);
  }
  LocalFree(args);
  return out;
}

SERVICE_STATUS_HANDLE probeStatus = nullptr;

void WINAPI probeControl(DWORD) {}

void WINAPI probeMain(DWORD, LPWSTR*) {
  probeStatus = RegisterServiceCtrlHandlerW(kProbeService, probeControl);
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = SERVICE_STOPPED;
  SetServiceStatus(probeStatus, &st);
}

void closeService(SC_HANDLE h) {
  CloseServiceHandle(h);
}
using ScHandle = base::UniqueHandle<base::ZeroIsNone<SC_HANDLE, closeService>>;

TEST(LaunchWin, AProcessStartedByTheServiceManagerIsRecognised) {
  std::wstring out = probeOut();
  if (!out.empty()) {
    // Inside the service process: record the answer, then let the manager see a clean stop.
    std::ofstream(std::filesystem::path(out)) << (startedByServiceManager({}) ? "si" : "no");
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kProbeService), probeMain}, {}};
    StartServiceCtrlDispatcherW(table);
    return;
  }
  EXPECT_FALSE(startedByServiceManager({}));

  ScHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE)};
  if (!manager) GTEST_SKIP() << "hace falta poder registrar servicios";
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::filesystem::path result =
      std::filesystem::path(std::wstring(self, n)).parent_path() / L"arranque-servicio.txt";
  std::filesystem::remove(result);
  std::wstring command =
      L"\"" + std::wstring(self, n) +
      L"\" --gtest_filter=LaunchWin.AProcessStartedByTheServiceManagerIsRecognised"
      L" \"--probe-out=" +
      result.wstring() + L"\"";
  ScHandle service{CreateServiceW(manager.get(), kProbeService, kProbeService, SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                  SERVICE_ERROR_IGNORE, command.c_str(), nullptr, nullptr, nullptr,
                                  nullptr, nullptr)};
  if (!service) service.reset(OpenServiceW(manager.get(), kProbeService, SERVICE_ALL_ACCESS));
  ASSERT_TRUE(service) << GetLastError();
  StartServiceW(service.get(), 0, nullptr);
  std::string answer;
  for (int i = 0; i < 200 && answer.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(result);
    std::getline(in, answer);
  }
  DeleteService(service.get());
  std::filesystem::remove(result);
  EXPECT_EQ(answer, "si");
}

}  // namespace
}  // namespace tolvo::main
