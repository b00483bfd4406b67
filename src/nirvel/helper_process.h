// The helper process: one support session inside a user's session. It loads the device's
// configuration, builds the platform, feeds the service's commands to the session engine and
// tells the service over the system pipe when the support session has ended.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/config.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "ipc/request.h"
#include "wallpaper/ref.h"
#include "nirvel/commands.h"
#include "platform/platform.h"

namespace tolvo::nirvel {

// The helper's own flags, read by the entry point.
struct HelperFlags {
  std::string token;    // --token=
  std::string tech;     // --tecnico=
  std::string session;  // --sesion=
};

using HelperQueue = base::BoundedQueue<HelperCommand>;
inline constexpr size_t kHelperQueue = 8;

// What the helper hands to the session engine.
struct HelperSettings {
  std::string Host;
  std::vector<int> Ports;
  bool Insecure = false;
  std::string Code;
  bool Silent = true;
  bool Feedback = false;
  bool Unattended = true;
  std::string ClientName;
  std::shared_ptr<HelperQueue> Commands;
  std::function<void()> OnEnded;
  std::chrono::nanoseconds IdleLimit{0};
};

// The session engine's entry, RunDirect(token, technician, platform, logger, settings).
using SessionRunner = std::function<base::Status(const std::string& token, const std::string& tech,
                                                 platform::Platform platform, base::LoggerPtr log,
                                                 HelperSettings settings)>;
using PlatformMaker = std::function<base::Result<platform::Platform>(
    base::LoggerPtr, std::function<base::Status()> sas, std::function<base::Status()> lock,
    std::filesystem::path downloads)>;

struct HelperDeps {
  std::function<base::Result<agent::Config>()> loadConfig;
  PlatformMaker newPlatform;  // empty: this build has no platform for the helper
  SessionRunner runSession;   // empty: this build has no session engine
  std::function<bool()> userLoggedHere;
  std::function<std::string()> userDownloads;
  std::function<void(const std::string&)> showInExplorer;
  // The command stream; the token stops a read in progress.
  std::function<ReadSome(std::stop_token)> input;
  // One exchange on the system pipe; AskService / AskServiceAs / Call semantics.
  std::function<base::Status(const std::string& cmd)> askService;
  std::function<base::Status(const std::string& cmd)> askServiceAs;
  std::function<base::Result<ipc::Response>(const ipc::Request&, std::chrono::milliseconds)> call;
  std::function<int()> mySession;
  // Takes the token the service left in the environment (Linux), removing it there.
  std::function<std::optional<std::string>()> takeEnvToken;
};

// The production collaborators, except newPlatform and runSession (set by the entry point).
HelperDeps systemHelperDeps();

// A reference count over the plain wallpaper: the first holder turns it on, the last one off.
using PlainCounter = wallpaper::Ref;

// Runs the helper; the process exit code (always 0).
int runHelper(HelperFlags flags, base::LoggerPtr log, HelperDeps deps);

}  // namespace tolvo::nirvel
