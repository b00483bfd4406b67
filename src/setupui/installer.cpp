#include "setupui/installer.h"

#include <utility>

#include "setupui/enrol_form.h"

namespace tolvo::setupui {

InstallerDeps systemInstallerDeps(const std::string& server, const std::vector<int>& ports) {
  InstallerDeps d;
  d.enroll = [server, ports](const agent::EnrollRequest& r) {
    return agent::Enroll(server, ports, false, r);
  };
  d.hostName = systemHostName();
  d.osName = systemOSName();
  d.wizard = [](const Page& p) { return Run(p); };
  return d;
}

void runInstaller(const std::string& version, const std::string& installDir,
                  std::function<std::vector<Step>(const agent::Config&)> installSteps,
                  InstallerDeps deps) {
  std::optional<agent::Config> cfg = runEnrolWindow(version, installDir, deps);
  if (!cfg) return;
  Page page = installPage(*cfg, installDir, std::move(installSteps));
  (void)(deps.wizard ? deps.wizard(page) : Run(page));
}

void RunInstaller(const std::string& server, const std::vector<int>& ports,
                  const std::string& version, const std::string& installDir,
                  std::function<std::vector<Step>(const agent::Config&)> installSteps) {
  runInstaller(version, installDir, std::move(installSteps), systemInstallerDeps(server, ports));
}

}  // namespace tolvo::setupui
