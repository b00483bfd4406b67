#include "setup/steps.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "nirvel/datadir.h"

namespace tolvo::setup {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

base::Error fsError(const std::error_code& ec) {
  return base::Error::fromCode(ec);
}

void pause(const SetupSystem& sys, std::chrono::milliseconds d) {
  if (sys.sleep) sys.sleep(d);
}

void endOthers(const SetupSystem& sys) {
  sys.killOthers();
  pause(sys, 500ms);
}

base::Status runAll(const std::vector<setupui::Step>& steps) {
  return setupui::runSteps(steps);
}

}  // namespace

base::Status copyFile(const std::string& src, const std::string& dst) {
  std::ifstream in(fs::path(src), std::ios::binary);
  if (!in) return base::fail(fmt::format("no se pudo abrir {}", src));
  const std::string fresh = dst + ".nuevo";
  {
    std::ofstream out(fs::path(fresh), std::ios::binary | std::ios::trunc);
    if (!out) return base::fail(fmt::format("no se pudo crear {}", fresh));
    out << in.rdbuf();
    out.flush();
    if (!out || in.bad()) return base::fail(fmt::format("no se pudo escribir {}", fresh));
  }
  // The new program runs with the old one's rights (an executable stays executable).
  std::error_code ec;
  fs::permissions(fresh, fs::status(src, ec).permissions(), ec);
  if (!fs::remove(dst, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    // Still running: Windows refuses to delete the file but lets it be renamed, and the next
    // service start removes the old copy.
    fs::remove(dst + ".old", ec);
    fs::rename(dst, dst + ".old", ec);
  }
  fs::rename(fresh, dst, ec);
  if (ec) return base::fail(fmt::format("no se pudo poner {} en su sitio", dst), fsError(ec));
  return base::ok();
}

base::Status copySelf(const SetupSystem& sys) {
  std::error_code ec;
  fs::create_directories(sys.places.installDir, ec);
  if (ec) {
    return base::fail(fmt::format("no se pudo crear {}", sys.places.installDir), fsError(ec));
  }
  const auto style = nirvel::nativePathStyle();
  if (base::equalFold(nirvel::cleanPath(sys.runningExe, style),
                      nirvel::cleanPath(sys.places.exePath, style))) {
    return base::ok();
  }
  if (auto st = copyFile(sys.runningExe, sys.places.exePath); !st) {
    return base::fail("no se pudo copiar el programa", st.error());
  }
  return base::ok();
}

void stopService(const SetupSystem& sys) {
  if (!sys.service->sendStop()) return;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    auto st = sys.service->state();
    if (!st || *st == kServiceStopped) return;
    pause(sys, 300ms);
  }
}

base::Status removeService(const SetupSystem& sys) {
  auto there = sys.service->exists();
  if (!there) return base::fail(there.error());
  if (!*there) return base::ok();
  stopService(sys);
  if (sys.removeSafeBoot) sys.removeSafeBoot();
  return sys.service->remove();
}

base::Status createService(const SetupSystem& sys) {
  if (auto st = sys.service->create(); !st) {
    return base::fail("no se pudo crear el servicio", st.error());
  }
  return base::ok();
}

base::Status startService(const SetupSystem& sys) {
  auto there = sys.service->exists();
  if (!there) return base::fail(there.error());
  if (!*there) return base::fail("el servicio no está instalado");
  if (auto st = sys.service->start(); !st) {
    return base::fail("no se pudo arrancar el servicio", st.error());
  }
  return base::ok();
}

InstalledState Installed(const SetupSystem& sys) {
  InstalledState out;
  auto there = sys.service->exists();
  out.installed = there && *there;
  if (auto cfg = agent::LoadConfig(sys.places.configPath)) out.name = cfg->Name;
  return out;
}

std::vector<setupui::Step> InstallSteps(const SetupSystem& sys, const agent::Config& cfg,
                                        const std::string& version) {
  std::vector<setupui::Step> steps;
  steps.push_back({"Retirando la instalación anterior, si la hay", [sys]() -> base::Status {
                     if (auto st = removeService(sys); !st) {
                       return base::fail("no se pudo quitar la instalación anterior", st.error());
                     }
                     endOthers(sys);
                     return base::ok();
                   }});
  steps.push_back(
      {"Copiando archivos a " + sys.places.installDir, [sys] { return copySelf(sys); }});
  steps.push_back({"Guardando la configuración del equipo", [sys, cfg]() -> base::Status {
                     if (auto dir = sys.secureDataDir(); !dir) return base::fail(dir.error());
                     if (auto st = cfg.Save(sys.places.configPath); !st) {
                       return base::fail("no se pudo guardar la configuración", st.error());
                     }
                     return base::ok();
                   }});
  if (sys.sasPolicy) {
    steps.push_back({"Activando Ctrl+Alt+Supr remoto", [sys]() -> base::Status {
                       if (auto st = sys.sasPolicy(); !st) {
                         return base::fail("no se pudo activar Ctrl+Alt+Supr", st.error());
                       }
                       return base::ok();
                     }});
  }
  steps.push_back(
      {"Creando el servicio de " + sys.systemName, [sys] { return createService(sys); }});
  steps.push_back({"Creando el acceso en el menú Inicio", [sys] {
                     (void)sys.setRunKey(true);
                     (void)sys.createStartMenu();
                     return base::ok();
                   }});
  steps.push_back({"Registrando en Aplicaciones instaladas",
                   [sys, version] { return sys.writeUninstallKey(version); }});
  steps.push_back({"Iniciando Tolvo Nirvel", [sys]() -> base::Status {
                     if (auto st = startService(sys); !st) return st;
                     pause(sys, 1s);
                     return base::ok();
                   }});
  return steps;
}

std::vector<setupui::Step> UpgradeSteps(const SetupSystem& sys, const std::string& version,
                                        const std::string& server) {
  std::vector<setupui::Step> steps;
  steps.push_back({"Deteniendo Tolvo Nirvel", [sys]() -> base::Status {
                     auto there = sys.service->exists();
                     if (!there) return base::fail(there.error());
                     if (!*there) return base::fail("el servicio no está instalado");
                     stopService(sys);
                     endOthers(sys);
                     return base::ok();
                   }});
  steps.push_back(
      {"Copiando la versión " + version + " a " + sys.places.installDir, [sys]() -> base::Status {
         auto st = copySelf(sys);
         // The old program is still whole: it goes on serving.
         if (!st) (void)startService(sys);
         return st;
       }});
  steps.push_back({"Actualizando la configuración del equipo", [sys, server]() -> base::Status {
                     if (server.empty()) return base::ok();
                     auto cfg = agent::LoadConfig(sys.places.configPath);
                     if (!cfg || base::equalFold(cfg->Server, server)) return base::ok();
                     cfg->Server = server;
                     if (auto st = cfg->Save(sys.places.configPath); !st) {
                       return base::fail("no se pudo guardar la configuración", st.error());
                     }
                     return base::ok();
                   }});
  steps.push_back({"Actualizando la configuración de " + sys.systemName, [sys, version] {
                     if (sys.sasPolicy) (void)sys.sasPolicy();
                     (void)sys.setRunKey(true);
                     (void)sys.createStartMenu();
                     return sys.writeUninstallKey(version);
                   }});
  steps.push_back({"Iniciando Tolvo Nirvel", [sys]() -> base::Status {
                     if (auto st = startService(sys); !st) return st;
                     pause(sys, 1s);
                     return base::ok();
                   }});
  return steps;
}

std::vector<setupui::Step> UninstallSteps(const SetupSystem& sys, bool unenroll) {
  std::vector<setupui::Step> steps;
  if (unenroll) {
    steps.push_back({"Dando de baja el equipo en la consola", [sys] {
                       // The device goes anyway: a console out of reach must not keep it here.
                       if (auto cfg = agent::LoadConfig(sys.places.configPath)) {
                         (void)sys.unenroll(*cfg);
                       }
                       return base::ok();
                     }});
  }
  steps.push_back({"Deteniendo y quitando el servicio", [sys] {
                     auto st = removeService(sys);
                     endOthers(sys);
                     return st;
                   }});
  steps.push_back({"Quitando accesos y registro de " + sys.systemName, [sys] {
                     (void)sys.setRunKey(false);
                     sys.removeStartMenu();
                     sys.removeUninstallKey();
                     return base::ok();
                   }});
  steps.push_back({"Borrando archivos y configuración", [sys] {
                     std::error_code ec;
                     fs::remove_all(sys.places.dataDir, ec);
                     sys.removeFilesLater();
                     return base::ok();
                   }});
  return steps;
}

base::Status Install(const SetupSystem& sys, const agent::Config& cfg, const std::string& version) {
  return runAll(InstallSteps(sys, cfg, version));
}

base::Status Upgrade(const SetupSystem& sys, const std::string& version,
                     const std::string& server) {
  return runAll(UpgradeSteps(sys, version, server));
}

base::Status Uninstall(const SetupSystem& sys, bool unenroll) {
  return runAll(UninstallSteps(sys, unenroll));
}

base::Status uninstallFromService(const SetupSystem& sys) {
  auto there = sys.service->exists();
  if (!there) return base::fail(there.error());
  if (!*there) return base::fail("servicio no encontrado");
  // Past this point every piece goes on its own: whatever is left would bring the device back.
  (void)sys.service->remove();
  if (sys.removeSafeBoot) sys.removeSafeBoot();
  (void)sys.setRunKey(false);
  sys.removeStartMenu();
  std::error_code ec;
  fs::remove_all(sys.places.dataDir, ec);
  sys.removeUninstallKey();
  sys.removeFilesLater();
  return base::ok();
}

InstalledState Installed() {
  return Installed(systemSetup());
}

std::vector<setupui::Step> UpgradeSteps(const std::string& version, const std::string& server) {
  return UpgradeSteps(systemSetup(), version, server);
}

base::Status uninstallFromService() {
  return uninstallFromService(systemSetup());
}

void setRunKey(bool on) {
  (void)systemSetup().setRunKey(on);
}

void stopService() {
  stopService(systemSetup());
}

void killOthers() {
  endOthers(systemSetup());
}

base::Status startService() {
  return startService(systemSetup());
}

int serviceState() {
  auto st = systemServiceControl(systemPlaces())->state();
  return st ? *st : kServiceStopped;
}

std::string ExePath() {
  return systemPlaces().exePath;
}

}  // namespace tolvo::setup
