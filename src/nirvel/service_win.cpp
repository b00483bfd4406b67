// The service under the service control manager: the dispatcher runs the service's main on its
// own thread; Stop and Shutdown are accepted, and every state change is reported.
#include <windows.h>

#include <mutex>

#include "base/text.h"
#include "nirvel/datadir.h"
#include "nirvel/logfile.h"
#include "nirvel/service.h"
#include "nirvel/sessions.h"
#include "nirvel/win_handle.h"

namespace tolvo::nirvel {
namespace {

struct Dispatch {
  Service* service = nullptr;
  std::wstring name;
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::mutex mu;
  SERVICE_STATUS status{};  // guarded by mu
  int code = 0;
};
Dispatch* current = nullptr;  // the one service of this process, while the dispatcher runs

// The next status, under the lock.
SERVICE_STATUS nextStatus(Dispatch& d, DWORD state, DWORD accepts, DWORD exitCode) {
  std::lock_guard lock(d.mu);
  d.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  d.status.dwCurrentState = state;
  d.status.dwControlsAccepted = accepts;
  d.status.dwWin32ExitCode = exitCode;
  d.status.dwServiceSpecificExitCode = 0;
  d.status.dwWaitHint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? 30000 : 0;
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) {
    ++d.status.dwCheckPoint;
  } else {
    d.status.dwCheckPoint = 0;
  }
  return d.status;
}

void setStatus(Dispatch& d, DWORD state, DWORD accepts, DWORD exitCode) {
  SERVICE_STATUS st = nextStatus(d, state, accepts, exitCode);
  SetServiceStatus(d.handle, &st);
}

DWORD WINAPI handler(DWORD control, DWORD, void*, void* context) {
  auto& d = *static_cast<Dispatch*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
      d.service->control(Control::Stop);
      return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN:
      d.service->control(Control::Shutdown);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      d.service->control(Control::Interrogate);
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  Dispatch& d = *current;
  d.handle = RegisterServiceCtrlHandlerExW(d.name.c_str(), handler, &d);
  if (d.handle == nullptr) return;
  d.code = d.service->Execute([&d](ServiceState st, bool accepts) {
    DWORD state = st == ServiceState::StartPending ? SERVICE_START_PENDING
                  : st == ServiceState::Running    ? SERVICE_RUNNING
                                                   : SERVICE_STOP_PENDING;
    setStatus(d, state, accepts ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0, NO_ERROR);
  });
  // The last thing this thread does with `d`. Once the manager has the stop, the dispatcher may
  // return on the main thread and `d` (in dispatchService's frame) and the service are gone;
  // a lock released after that writes into a stack that is already someone else's, which is
  // how a stopped service used to corrupt its heap and crash on the way out.
  const SERVICE_STATUS_HANDLE handle = d.handle;
  SERVICE_STATUS last = nextStatus(d, SERVICE_STOPPED, 0, DWORD(d.code));
  SetServiceStatus(handle, &last);
}

}  // namespace

ServiceSystem realServiceSystem() {
  ServiceSystem s = sharedServiceSystem();
  s.exePath = ExePath();
  s.launchTray = LaunchAsUser;
  s.launcher = makeLauncher();
  s.sessionView = systemSessions();
  s.connLog = std::make_shared<ConnectionLog>(connLogPath());
  s.plainDrop = plainDrop;
  return s;
}

int dispatchService(Service& service, const std::string& name) {
  Dispatch d;
  d.service = &service;
  d.name = base::wide(name);
  current = &d;
  SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), serviceMain}, {nullptr, nullptr}};
  BOOL ok = StartServiceCtrlDispatcherW(table);
  current = nullptr;
  if (!ok) {
    service.logger()->error("gestor de servicios", {{"err", lastError()}});
    return 1;
  }
  return d.code;
}

}  // namespace tolvo::nirvel
