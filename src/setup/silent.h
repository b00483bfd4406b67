// The unattended actions started by the installer package for mass deployment (and by scripts on
// Linux): enrol with a deployment key and install or upgrade, or remove everything. Nothing is
// shown; everything goes to "instalacion-msi.log" and the exit code tells the outcome.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/enroll.h"
#include "base/log.h"
#include "setup/steps.h"

namespace tolvo::setup {

inline constexpr int kExitOk = 0;
// The installer's generic fatal error. A Linux parent sees it as 1603 mod 256 = 67, the only
// part of an exit code that system passes on.
inline constexpr int kExitFailed = 1603;
inline constexpr std::string_view kSilentLogName = "instalacion-msi.log";
inline constexpr std::string_view kKeyFileName = "tolvo-clave.txt";
inline constexpr int kEnrollAttempts = 12;
inline constexpr std::chrono::seconds kEnrollRetryWait{10};

enum class MsiMode { Install, Uninstall };

// The values of --clave, --origen and --msi.
struct SilentArgs {
  std::string key;
  std::string origin;
  std::string productCode;
};

struct SilentDeps {
  SetupSystem sys;
  std::function<base::Result<agent::Config>(const std::string& server,
                                            const std::vector<int>& ports,
                                            const agent::EnrollRequest& request)>
      enroll;
  std::function<void(std::chrono::seconds)> wait;
  std::function<bool()> elevated;
  std::string hostName;
  std::string osName;
};

// The machine's own: the system's steps, the console over the network, real waits.
SilentDeps systemSilentDeps();

// Opens the log in the data tree, runs the action and gives the exit code.
int msiAction(MsiMode mode, const SilentArgs& args);
int msiAction(MsiMode mode, const SilentArgs& args, const SilentDeps& deps,
              const base::LoggerPtr& log, const std::string& version, const std::string& server,
              const std::vector<int>& ports);

base::Status SilentInstall(const SilentDeps& deps, const base::LoggerPtr& log,
                           const std::string& version, const std::string& server,
                           const std::vector<int>& ports, const std::string& key,
                           const std::string& msiPath, const std::string& productCode);
base::Status SilentUninstall(const SilentDeps& deps, const base::LoggerPtr& log);

// The key in "tolvo-clave.txt" beside the package, without a byte-order mark and trimmed;
// empty when the path is empty or the file cannot be read.
std::string KeyFromFile(const std::string& msiPath);

// How a key appears in the log: "…" and its last 5 characters (only "…" for 5 or fewer).
std::string maskedKey(std::string_view key);

// Whether version `a` is newer than `b` (leading "v" dropped, cut at '-', '+' or space, three
// numeric parts compared in order).
bool versionNewer(std::string_view a, std::string_view b);

// A product code that may be handed to the system's installer: not empty, none of " & | < > ^
// or a space.
bool safeProductCode(std::string_view code);

// The installed version and product code of this machine; the removal of its package
// registration after an interactive uninstallation.
std::string InstalledVersion();
std::string MSIProductCode();
void setMSIProductCode(const std::string& code);
void RemoveMSILater(const std::string& code);

}  // namespace tolvo::setup
