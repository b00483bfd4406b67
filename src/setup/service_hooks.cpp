#include "setup/service_hooks.h"

#include <fmt/format.h>

#include "base/text.h"
#include "nirvel/datadir.h"
#include "nirvel/sessions.h"
#include "setup/steps.h"

namespace tolvo::setup {

void addServiceHooks(nirvel::ServiceSystem& sys) {
  // A service started from anywhere but the installed place (a build tree, a demo) is no
  // installation: it leaves the machine's logon entry alone, and a revocation must not remove
  // an installation that is not its own.
  const auto style = nirvel::nativePathStyle();
  const std::string self = nirvel::currentExe();
  const std::string installed = ExePath();
  if (!base::equalFold(nirvel::cleanPath(self, style), nirvel::cleanPath(installed, style))) {
    sys.uninstall = [self, installed]() -> base::Status {
      return base::fail(
          fmt::format("el servicio se ejecuta desde {} y no desde {}: no se "
                      "desinstala",
                      self, installed));
    };
    return;
  }
  sys.setRunKey = [] { setRunKey(true); };
  sys.uninstall = [] { return uninstallFromService(); };
}

}  // namespace tolvo::setup
