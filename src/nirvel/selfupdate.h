// Self-update: the service starts the downloaded program as a separate updater, which stops the
// service, installs itself over the old program, starts the service again and watches for the new
// version to reach the console; when it does not, the old program comes back. The two talk only
// through two files of the service data folder: "en-marcha.txt" (the running version, written at
// every "welcome") and "actualizacion-fallida.json" (a failed update, reported at the next one).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace tolvo::nirvel {

inline constexpr std::string_view kUpdateSub = "actualizacion";
inline constexpr std::string_view kRunningName = "en-marcha.txt";
inline constexpr std::string_view kFailureName = "actualizacion-fallida.json";
inline constexpr std::string_view kBackupSuffix = ".anterior";
inline constexpr int kServiceRunning = 4;

// The service data folder's "actualizacion", or empty when the data folder has no place here.
std::string UpdateDir();

// Writes the running version into `dataDir`'s "en-marcha.txt" (0600, no line end); errors ignored.
void markRunning(const std::string& dataDir, const std::string& version);

// (ordered version, error text) of the failure file in `dataDir`, which is deleted; both empty
// when there is none, and both empty for a file that does not decode (deleted as well).
std::pair<std::string, std::string> TakeUpdateFailure(const std::string& dataDir);

// Writes the failure file (0600), replacing an older one.
base::Status writeUpdateFailure(const std::string& dataDir, const std::string& version,
                                const std::string& error);

// Deletes every entry of `updateDir`, ignoring errors: a program still running (an updater that
// still watches) and folders that are not empty stay until a later start.
void cleanUpdates(const std::string& updateDir);

// Starts `file` as the updater for `version`, detached, in the update folder, and returns at
// once (selfupdate_win.cpp / selfupdate_linux.cpp).
base::Status ApplyUpdate(const std::string& file, const std::string& version);

// One upgrade step: the text logged before it runs and its work.
struct UpdateStep {
  std::string Text;
  std::function<base::Status()> Do;
};

// What the updater does to the machine. The service-control operations and the upgrade steps
// come from the installer's code; tests pass fakes.
struct UpdaterHost {
  std::string exePath;  // the installed program
  std::string dataDir;  // the service data folder
  std::function<base::Status()> stopService;
  std::function<void()> killOthers;  // ends every other running copy of the program
  // Copies `from` over `to`, through "<to>.nuevo" (and an ".old" rename when `to` is in use).
  std::function<base::Status(const std::string& from, const std::string& to)> copyFile;
  std::function<base::Status()> startService;
  std::function<base::Result<int>()> serviceState;
  // The upgrade steps for `version` with no server change.
  std::function<std::vector<UpdateStep>(const std::string& version)> upgradeSteps;

  std::chrono::milliseconds pause{2000};  // before anything is touched
  std::chrono::milliseconds watch{180000};
  std::chrono::milliseconds poll{3000};
};

// The whole updater. Every failure is logged ("actualización fallida") and left in the failure
// file; the error is returned as well.
base::Status SelfUpdate(const UpdaterHost& host, base::Logger& log, const std::string& own,
                        const std::string& ordered);

// Puts the previous program back and starts the service again; problems are only logged.
void rollback(const UpdaterHost& host, base::Logger& log, const std::string& reason);

// Opens "actualizacion.log", runs SelfUpdate with `host` and closes the log.
base::Status runSelfUpdate(const UpdaterHost& host, const std::string& own,
                           const std::string& ordered);

}  // namespace tolvo::nirvel
