#include "setup/service_hooks.h"

#include "base/text.h"
#include "nirvel/datadir.h"
#include "nirvel/sessions.h"
#include "setup/steps.h"

namespace tolvo::setup {

void addServiceHooks(nirvel::ServiceSystem& sys) {
  // A service started from anywhere but the installed place (a build tree, a demo) is no
  // installation: it leaves the machine's logon entries alone.
  const auto style = nirvel::nativePathStyle();
  const bool installed = base::equalFold(nirvel::cleanPath(nirvel::currentExe(), style),
                                         nirvel::cleanPath(ExePath(), style));
  if (installed) sys.setRunKey = [] { setRunKey(true); };
  sys.uninstall = [] { return uninstallFromService(); };
}

}  // namespace tolvo::setup
