#include "agent/config.h"
#include "nirvel/datadir.h"
#include "nirvel/logfile.h"
#include "nirvel/machine_domain.h"
#include "nirvel/safeboot.h"
#include "nirvel/selfupdate.h"
#include "nirvel/service.h"
#include "nirvel/sessions.h"
#include "sysinfo/wol_setup.h"

namespace tolvo::nirvel {

ServiceSystem sharedServiceSystem() {
  ServiceSystem s;
  s.secureDataDir = [] { return SecureDataDir(kServiceDataSub); };
  s.configPath = agent::ConfigPath();
  s.ensureSASPolicy = [] { (void)EnsureSASPolicy(); };
  s.sessions = UserSessions;
  s.consoleUser = ConsoleUser;
  s.domain = MachineDomain;
  s.netFacts = agent::systemNetFacts();
  s.hostName = HostName;
  s.osName = OSName;
  s.sendSAS = SendSAS;
  s.lockSession = LockSession;
  s.plainSet = plainSet;
  s.wolSetup = sysinfo::WolSetup;
  if (auto data = serviceDataDir()) {
    s.reboot = [sb = systemSafeBoot(*data)](bool safe) { return Reboot(sb, safe); };
    s.clearSafeBoot = [sb = systemSafeBoot(*data)] { return ClearSafeBoot(sb); };
    s.applyUpdate = ApplyUpdate;
    s.updateDir = UpdateDir;
    s.updateFailure = [dir = *data] { return TakeUpdateFailure(dir); };
    s.markRunning = [dir = *data](const std::string& version) { markRunning(dir, version); };
    s.cleanUpdates = [] { cleanUpdates(UpdateDir()); };
  }
  return s;
}

int RunService(const std::string& version, const std::function<void(ServiceSystem&)>& extend) {
  OpenedLog log = OpenLog("servicio.log");
  int code = 0;
  {
    ServiceSystem sys = realServiceSystem();
    if (extend) extend(sys);
    Service service(version, log.logger, std::move(sys), agentChannelRunner());
    code = dispatchService(service, "TolvoNirvel");
  }
  log.close();
  return code;
}

}  // namespace tolvo::nirvel
