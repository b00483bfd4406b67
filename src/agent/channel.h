// The agent channel: the WebSocket link that keeps this computer on line with the console,
// reports who is logged on and carries out the console's orders.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "agent/backoff.h"
#include "agent/config.h"
#include "agent/link.h"
#include "agent/messages.h"
#include "agent/netfacts.h"
#include "base/error.h"
#include "base/log.h"

namespace tolvo::agent {

// What the channel asks of the service. Every callback is optional: a missing one disables
// the matching feature.
struct Hooks {
  // (support session id, token, technician name, Windows session or -1 for the console)
  std::function<base::Status(const std::string&, const std::string&, const std::string&, int)>
      Connect;
  std::function<base::Status(const Config&)> SaveConfig;
  std::function<std::string()> Domain;
  std::function<std::vector<UserSession>()> Sessions;
  std::function<void()> Revoked;
  std::function<std::string()> User;
  std::function<void(bool)> Online;
  std::function<std::string()> UpdateDir;
  std::function<base::Status(const std::string& path, const std::string& version)> ApplyUpdate;
  // (version, error text) of the last failed update, cleared when read.
  std::function<std::pair<std::string, std::string>()> UpdateFailure;
  std::function<base::Status(bool safeMode)> Reboot;
  // Detail text of the preparation, or its error.
  std::function<base::Result<std::string>()> WolSetup;
  std::string Hostname;
  std::string OS;
};

// The configuration shared by the service's tasks; `mu` guards every member.
struct SharedConfig {
  std::mutex mu;
  Config config;

  Config snapshot() {
    std::lock_guard lock(mu);
    return config;
  }
};

// Timings and collaborators; the defaults are the production values. Tests shorten the
// intervals and inject time and randomness so that the loop runs without waiting.
struct RunOptions {
  std::string caFile;  // PEM trusted in addition to the system store
  NetFacts net;        // missing functions report nothing
  RandomInt random;    // null: a uniform random source
  // The wait between sessions: the delay or the cancellation; false when cancelled.
  std::function<bool(std::stop_token, Nanos)> retryWait;
  std::function<std::chrono::steady_clock::time_point()> now;

  std::chrono::milliseconds dialLimit{12000};
  std::chrono::milliseconds writeLimit{10000};
  std::chrono::milliseconds statusEvery{10000};
  std::chrono::milliseconds pingEvery{30000};
  std::chrono::milliseconds pongLimit{10000};
  std::chrono::milliseconds updateLimit{900000};
  std::size_t readLimit = 65536;
};

// Runs until the cancellation triggers or the device is revoked; never returns an error.
void Run(std::stop_token stop, std::shared_ptr<SharedConfig> config, const std::string& version,
         base::LoggerPtr log, Hooks hooks, RunOptions options = {});

// Waits for `delay` or the cancellation; false when cancelled.
bool waitFor(std::stop_token stop, Nanos delay);

}  // namespace tolvo::agent
