// The agent channel with the service's hooks, the same on every system: the network stack
// underneath is the system's own choice (see net/).
#include "agent/channel.h"
#include "nirvel/service.h"

namespace tolvo::nirvel {

AgentRunner agentChannelRunner() {
  return [](std::stop_token stop, Service& s) {
    auto shared = std::make_shared<agent::SharedConfig>();
    shared->config = s.config();
    const ServiceSystem& sys = s.system();
    agent::Hooks h;
    h.Connect = [&s](const std::string& session, const std::string& token, const std::string& tech,
                     int win) { return s.hookConnect(session, token, tech, win); };
    h.SaveConfig = [&s](const agent::Config& c) { return s.hookSaveConfig(c); };
    if (sys.domain) h.Domain = sys.domain;
    h.Sessions = [&s] { return s.hookSessions(); };
    h.Revoked = [&s] { s.hookRevoked(); };
    h.User = [&s] { return s.hookUser(); };
    h.Online = [&s](bool on) { s.hookOnline(on); };
    if (sys.updateDir) h.UpdateDir = sys.updateDir;
    h.ApplyUpdate = [&s](const std::string& f, const std::string& v) {
      return s.hookApplyUpdate(f, v);
    };
    if (sys.updateFailure) h.UpdateFailure = sys.updateFailure;
    h.Reboot = [&s](bool safe) { return s.hookReboot(safe); };
    if (sys.wolSetup) h.WolSetup = sys.wolSetup;
    h.Hostname = sys.hostName ? sys.hostName() : std::string{};
    h.OS = sys.osName ? sys.osName() : std::string{};
    agent::RunOptions options;
    options.net = sys.netFacts;
    agent::Run(stop, shared, s.version(), s.logger(), std::move(h), std::move(options));
  };
}

}  // namespace tolvo::nirvel
