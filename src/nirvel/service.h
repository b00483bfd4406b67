// The service: start-up, the control loop and shutdown, the agent channel's hooks, and the
// commands of the two local pipes. The machine's facilities come in through ServiceSystem so the
// whole life cycle runs in tests with fakes; RunService (service_win.cpp / service_linux.cpp)
// wires the real ones and the system's service dispatcher.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/config.h"
#include "agent/messages.h"
#include "agent/netfacts.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "ipc/request.h"
#include "nirvel/helpers.h"
#include "base/task_set.h"

namespace tolvo::nirvel {

class Service;

// Runs the agent channel until the token fires, with the hooks of `service`.
using AgentRunner = std::function<void(std::stop_token, Service& service)>;
// The real channel (agent_run_linux.cpp; the cross build has none and says so in the log).
AgentRunner agentChannelRunner();

// Everything the service takes from the machine. An empty function is a facility this build
// does not have: the matching hook is left out or answers that it is not available.
struct ServiceSystem {
  std::function<base::Result<std::string>()> secureDataDir;
  // The configuration file, loaded with the retry rule (missing file: at once; otherwise up
  // to 10 attempts, 2 s apart, through `configSleep`; empty: a plain sleep).
  std::string configPath;
  agent::Sleeper configSleep;
  std::string exePath;
  std::function<void()> ensureSASPolicy;
  // Writes the entry that starts the tray at every logon (its failures are its own to ignore).
  std::function<void()> setRunKey;
  std::function<std::vector<agent::UserSession>()> sessions;
  std::function<std::string()> consoleUser;
  // Starts the tray in every active user session at start (Windows only).
  std::function<base::Status(uint32_t, const std::string&, const std::vector<std::string>&)>
      launchTray;
  std::function<std::string()> domain;
  // The addresses, cards, public address and Wake-on-LAN sender the channel reports and uses.
  agent::NetFacts netFacts;
  std::function<std::string()> hostName;
  std::function<std::string()> osName;
  std::function<base::Status(bool safe)> reboot;
  std::function<base::Status(const std::string& file, const std::string& version)> applyUpdate;
  std::function<std::string()> updateDir;
  std::function<std::pair<std::string, std::string>()> updateFailure;
  std::function<void(const std::string& version)> markRunning;
  // Start-up housekeeping: the update folder emptied, a pending safe-mode start undone.
  std::function<void()> cleanUpdates;
  std::function<base::Status()> clearSafeBoot;
  std::function<base::Result<std::string>()> wolSetup;
  std::function<base::Status()> uninstall;
  std::function<base::Status()> sendSAS;
  std::function<base::Status(int session)> lockSession;
  std::function<base::Status(uint32_t, const std::string&, bool)> plainSet;
  // The helper table's collaborators.
  std::shared_ptr<Launcher> launcher;
  SessionView sessionView;
  std::shared_ptr<ConnectionLog> connLog;
  std::function<void(long)> plainDrop;
  HelperTimings timings;
  std::chrono::milliseconds rebootPause{500};
  // The pipe servers; empty: the real ipc::Serve.
  std::function<void(const ipc::PipeName&, const ipc::Handler&, std::stop_token,
                     const ipc::MessageFn&)>
      serve;
};

// The production facilities (service_win.cpp / service_linux.cpp).
ServiceSystem realServiceSystem();
// What both systems' production facilities share: the data folder, the configuration, the
// sessions, the machine's facts and actions, the reboot and the self-update. Each system adds its
// program path, launcher, pipe servers and the helper table's collaborators.
ServiceSystem sharedServiceSystem();

enum class Control { Stop, Shutdown, Interrogate, Other, Revoked };
enum class ServiceState { StartPending, Running, StopPending };
// A status report to the service manager: the state and whether Stop/Shutdown are accepted.
using ReportFn = std::function<void(ServiceState, bool acceptsStop)>;

class Service {
 public:
  Service(std::string version, base::LoggerPtr log, ServiceSystem system, AgentRunner runner);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Start-up, control loop and shutdown; the exit code (0, or 1 when it could not start).
  int Execute(const ReportFn& report);
  // A request of the service manager, handled by Execute's loop.
  void control(Control c);

  // The agent channel, idempotent both ways.
  void startAgent();
  void stopAgent();

  // ---- Hooks of the agent channel -------------------------------------------------------
  base::Status hookConnect(const std::string& session, const std::string& token,
                           const std::string& tech, int winSession);
  base::Status hookSaveConfig(const agent::Config& cfg);
  void hookRevoked();
  void hookOnline(bool online);
  base::Status hookApplyUpdate(const std::string& file, const std::string& version);
  base::Status hookReboot(bool safe);
  std::vector<agent::UserSession> hookSessions();
  std::string hookUser();

  const ServiceSystem& system() const { return sys_; }
  const std::string& version() const { return version_; }
  base::LoggerPtr logger() const { return log_; }
  agent::Config config();
  std::shared_ptr<Helpers> helpers() const { return helpers_; }
  bool rebooting() const { return rebooting_; }
  bool paused();
  bool online();

  // ---- The pipes' commands ----------------------------------------------------------------
  ipc::Response controlCommand(const std::string& cmd, const std::vector<std::string>& paths,
                               int session, const std::string& id);
  ipc::Response systemCommand(const std::string& cmd, const std::vector<std::string>& paths,
                              int session, const std::string& id);

  void logf(const std::string& text) { log_->info(text); }

 private:
  void shutdown();

  const std::string version_;
  base::LoggerPtr log_;
  ServiceSystem sys_;
  AgentRunner runner_;

  std::mutex cfgMu_;
  agent::Config cfg_;  // guarded by cfgMu_
  // Held across a save and the update of cfg_ that follows it, so that the copy always matches
  // the file; readers of cfg_ never wait for the disk.
  std::mutex saveMu_;
  std::shared_ptr<Helpers> helpers_;

  std::mutex mu_;
  bool paused_ = false;                      // guarded by mu_
  bool online_ = false;                      // guarded by mu_
  std::optional<std::stop_source> stopRun_;  // guarded by mu_
  base::Signal revoked_;
  std::atomic<bool> rebooting_{false};
  base::BoundedQueue<Control> controls_{64};

  base::TaskSet pipes_;   // the two pipe servers; stopped by the shutdown, after the helpers
  base::TaskSet agents_;  // the agent channel runs (one at a time; stopped ones finish here)
};

// Hands the service to the system's dispatcher under `name` (Windows: the service control
// manager; Linux: the foreground, SIGTERM and SIGINT meaning Stop) and returns its exit code.
int dispatchService(Service& service, const std::string& name);

// Opens "servicio.log", hands a Service to the system's dispatcher under "TolvoNirvel" and
// returns when it has stopped; the process's exit code. `extend` adds to the machine's
// facilities what packages built on this one provide (the installation's own pieces).
int RunService(const std::string& version,
               const std::function<void(ServiceSystem&)>& extend = {});

}  // namespace tolvo::nirvel
