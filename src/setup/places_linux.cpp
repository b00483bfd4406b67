#include "agent/config.h"
#include "nirvel/datadir.h"
#include "setup/places.h"
#include "setup/supervisor_link.h"

#include <cstdlib>

namespace tolvo::setup {

Places placesUnder(const std::string& root) {
  Places p;
  p.installDir = root + "/opt/tolvo-nirvel";
  p.exePath = p.installDir + "/tolvo-nirvel";
  p.dataDir = agent::DataDir();
  p.configPath = agent::ConfigPath();
  p.logDir = nirvel::BaseDataDir().value_or(p.dataDir);
  p.startMenuLink = root + "/usr/share/applications/tolvo-nirvel.desktop";
  p.runEntry = root + "/etc/xdg/autostart/tolvo-nirvel.desktop";
  p.unitPath = root + "/etc/systemd/system/tolvo-nirvel.service";
  // Beside the configuration, so that removing the data folder forgets the installation too.
  p.record = p.dataDir + "/instalacion.json";
  return p;
}

Places systemPlaces() {
  // Set only by tests that install the program under a folder of their own.
  const char* root = std::getenv(std::string(kInstallRootVariable).c_str());
  return placesUnder(root != nullptr ? root : "");
}

}  // namespace tolvo::setup
