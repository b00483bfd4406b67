// The Windows service manager.
#include <windows.h>

#include <memory>

#include "base/text.h"
#include "nirvel/win_handle.h"
#include "setup/service_control.h"
#include "setup/win_service.h"

namespace tolvo::setup {
namespace {

struct ScDeleter {
  void operator()(SC_HANDLE h) const {
    if (h != nullptr) CloseServiceHandle(h);
  }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScDeleter>;

class Scm final : public ServiceControl {
 public:
  Scm(std::string name, std::string exePath)
      : name_(base::wide(name)), exePath_(std::move(exePath)) {}

  base::Result<bool> exists() override {
    auto scm = connect(SC_MANAGER_CONNECT);
    if (!scm) return base::fail(scm.error());
    ScHandle svc(OpenServiceW(scm->get(), name_.c_str(), SERVICE_QUERY_STATUS));
    if (svc) return true;
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return false;
    return base::fail(nirvel::lastError());
  }

  base::Status create() override {
    auto scm = connect(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (!scm) return base::fail(scm.error());
    const std::wstring display = base::wide(kDisplayName);
    const std::wstring command = base::wide(serviceCommandLine(exePath_));
    ScHandle svc(CreateServiceW(scm->get(), name_.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                                command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!svc) return base::fail(nirvel::lastError());
    std::wstring description = base::wide(kServiceDescription);
    SERVICE_DESCRIPTIONW d{description.data()};
    ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, &d);
    SC_ACTION actions[3];
    const auto delays = kRecoveryDelaysMs;
    for (int i = 0; i < 3; ++i) actions[i] = {SC_ACTION_RESTART, delays[i]};
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = kRecoveryResetSeconds;
    fa.cActions = 3;
    fa.lpsaActions = actions;
    // Recovery is a comfort: a service without it still runs.
    ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa);
    return base::ok();
  }

  base::Status remove() override {
    auto svc = open(DELETE);
    if (!svc) return base::fail(svc.error());
    if (!DeleteService(svc->get())) return base::fail(nirvel::lastError());
    return base::ok();
  }

  base::Status start() override {
    auto svc = open(SERVICE_START);
    if (!svc) return base::fail(svc.error());
    if (!StartServiceW(svc->get(), 0, nullptr)) return base::fail(nirvel::lastError());
    return base::ok();
  }

  base::Status sendStop() override {
    auto svc = open(SERVICE_STOP);
    if (!svc) return base::fail(svc.error());
    SERVICE_STATUS status{};
    if (!ControlService(svc->get(), SERVICE_CONTROL_STOP, &status)) {
      return base::fail(nirvel::lastError());
    }
    return base::ok();
  }

  base::Result<int> state() override {
    auto svc = open(SERVICE_QUERY_STATUS);
    if (!svc) return base::fail(svc.error());
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(svc->get(), &status)) return base::fail(nirvel::lastError());
    return int(status.dwCurrentState);
  }

 private:
  // With no more rights than the call needs: asking for the state needs no administrator.
  base::Result<ScHandle> connect(DWORD access) const {
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, access));
    if (!scm) return base::fail("no se pudo abrir el gestor de servicios", nirvel::lastError());
    return scm;
  }
  base::Result<ScHandle> open(DWORD access) const {
    auto scm = connect(SC_MANAGER_CONNECT);
    if (!scm) return base::fail(scm.error());
    ScHandle svc(OpenServiceW(scm->get(), name_.c_str(), access));
    if (!svc) return base::fail(nirvel::lastError());
    return svc;
  }

  std::wstring name_;
  std::string exePath_;
};

}  // namespace

std::shared_ptr<ServiceControl> serviceControlNamed(const std::string& name,
                                                    const std::string& exePath) {
  return std::make_shared<Scm>(name, exePath);
}

std::shared_ptr<ServiceControl> systemServiceControl(const Places& places) {
  return serviceControlNamed(std::string(kServiceName), places.exePath);
}

}  // namespace tolvo::setup
