// Installing, upgrading and removing the program: the operations and the three step lists built
// from them. The lists are plain data so that the setup window shows them, the unattended actions
// run them silently and the self-update reuses the upgrade.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/config.h"
#include "base/error.h"
#include "setup/places.h"
#include "setup/service_control.h"
#include "setupui/step.h"

namespace tolvo::setup {

// Everything the steps take from the machine. The system's record comes from systemSetup();
// tests build one over a folder of their own with the test supervisor.
struct SetupSystem {
  Places places;
  // How the step texts name the system ("el servicio de Windows").
  std::string systemName = "Windows";
  std::shared_ptr<ServiceControl> service;
  // The program that is being installed (the running executable).
  std::string runningExe;
  // Ends every other copy of the installed program on the machine, never the caller; the
  // steps then give the system 500 ms to let go of their files.
  std::function<void()> killOthers;
  // The entry that starts the tray at every logon: written when on, removed when off.
  std::function<base::Status(bool on)> setRunKey;
  std::function<base::Status()> createStartMenu;
  std::function<void()> removeStartMenu;
  // The installed programs entry (Windows) or record (Linux).
  std::function<base::Status(const std::string& version)> writeUninstallKey;
  std::function<void()> removeUninstallKey;
  // Lets the service generate Ctrl+Alt+Supr; empty where the system has no such setting.
  std::function<base::Status()> sasPolicy;
  std::function<void()> removeSafeBoot;
  // Removes the program folder once this process has gone, unless a new configuration appeared.
  std::function<void()> removeFilesLater;
  // Makes the protected data folder exist.
  std::function<base::Result<std::string>()> secureDataDir;
  std::function<base::Status(const agent::Config&)> unenroll;
  // The installed version and the installer package's product code, kept with the
  // installed programs entry; empty when unknown.
  std::function<std::string()> installedVersion;
  std::function<std::string()> productCode;
  std::function<void(const std::string& code)> setProductCode;
  // Has the installer package's own registration removed after this process (nothing where
  // the system has no such package).
  std::function<void(const std::string& code)> removeInstallerLater;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The system's operations over `places` and `service` (the test supervisor in tests).
SetupSystem setupFor(Places places, std::shared_ptr<ServiceControl> service);
SetupSystem systemSetup();

// The operations.
base::Status copyFile(const std::string& src, const std::string& dst);
base::Status copySelf(const SetupSystem& sys);
void stopService(const SetupSystem& sys);
base::Status removeService(const SetupSystem& sys);
base::Status createService(const SetupSystem& sys);
base::Status startService(const SetupSystem& sys);

// (device name, installed): installed when the service is registered; the name is the
// configuration's, empty when it cannot be loaded.
struct InstalledState {
  std::string name;
  bool installed = false;
};
InstalledState Installed(const SetupSystem& sys);

std::vector<setupui::Step> InstallSteps(const SetupSystem& sys, const agent::Config& cfg,
                                        const std::string& version);
std::vector<setupui::Step> UpgradeSteps(const SetupSystem& sys, const std::string& version,
                                        const std::string& server);
std::vector<setupui::Step> UninstallSteps(const SetupSystem& sys, bool unenroll);

base::Status Install(const SetupSystem& sys, const agent::Config& cfg, const std::string& version);
base::Status Upgrade(const SetupSystem& sys, const std::string& version, const std::string& server);
base::Status Uninstall(const SetupSystem& sys, bool unenroll);

// The running service removing itself after the console removed the device.
base::Status uninstallFromService(const SetupSystem& sys);

// The same on this machine, for the service, the self-update and the entry points.
InstalledState Installed();
std::vector<setupui::Step> UpgradeSteps(const std::string& version, const std::string& server);
base::Status uninstallFromService();
void setRunKey(bool on);
void stopService();
void killOthers();
base::Status startService();
// kServiceStopped when the service cannot be asked.
int serviceState();
std::string ExePath();
// Whether this process runs with administrator rights (root on Linux).
bool processElevated();

}  // namespace tolvo::setup
