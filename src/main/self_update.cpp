#include "main/self_update.h"
#include "main/settings.h"

namespace tolvo::main {

nirvel::UpdaterHost updaterHostFor(const setup::SetupSystem& sys) {
  nirvel::UpdaterHost h;
  h.exePath = sys.places.exePath;
  h.dataDir = sys.places.dataDir;
  h.stopService = [sys]() -> base::Status {
    setup::stopService(sys);
    return base::ok();
  };
  h.killOthers = sys.killOthers;
  h.copyFile = setup::copyFile;
  h.startService = [sys] { return setup::startService(sys); };
  h.serviceState = [service = sys.service] { return service->state(); };
  h.upgradeSteps = [sys](const std::string& version) {
    std::vector<nirvel::UpdateStep> out;
    for (auto& s : setup::UpgradeSteps(sys, version, std::string())) {
      out.push_back({std::move(s.Text), std::move(s.Do)});
    }
    return out;
  };
  return h;
}

int runSelfUpdateRole(const std::string& ordered) {
  // The outcome is in the update's log and, when it failed, in the file the service reports.
  (void)nirvel::runSelfUpdate(updaterHostFor(setup::systemSetup()), std::string(kVersion),
                              ordered);
  return 0;
}

}  // namespace tolvo::main
