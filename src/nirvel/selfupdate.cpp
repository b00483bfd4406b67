#include "nirvel/selfupdate.h"

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "agent/config_io.h"
#include "base/text.h"
#include "nirvel/datadir.h"
#include "nirvel/logfile.h"

namespace tolvo::nirvel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string in(const std::string& dir, std::string_view name) {
  return (fs::path(dir) / name).string();
}

std::string trimmed(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

bool newVersionOnline(const std::string& dataDir, const std::string& own) {
  auto text = agent::detail::readWholeFile(in(dataDir, kRunningName));
  return text && trimmed(*text) == own;
}

}  // namespace

std::string UpdateDir() {
  auto dir = serviceDataDir();
  if (!dir) return {};
  return in(*dir, kUpdateSub);
}

void markRunning(const std::string& dataDir, const std::string& version) {
  (void)agent::detail::writePrivateFile(in(dataDir, kRunningName), version);
}

std::pair<std::string, std::string> TakeUpdateFailure(const std::string& dataDir) {
  const std::string path = in(dataDir, kFailureName);
  auto text = agent::detail::readWholeFile(path);
  if (!text) return {};
  agent::detail::removeFile(path);
  json j = json::parse(*text, nullptr, false);
  if (!j.is_object()) return {};
  auto member = [&](std::string_view name) {
    for (const auto& [key, value] : j.items()) {
      if (base::equalFold(key, name) && value.is_string()) return value.get<std::string>();
    }
    return std::string();
  };
  std::string version = member("version");
  std::string error = member("error");
  // Half a record is no report: the console would get an error without its text.
  if (error.empty()) return {};
  return {version, error};
}

base::Status writeUpdateFailure(const std::string& dataDir, const std::string& version,
                                const std::string& error) {
  json j{{"error", error}, {"version", version}};
  return agent::detail::writePrivateFile(in(dataDir, kFailureName), j.dump());
}

void cleanUpdates(const std::string& updateDir) {
  if (updateDir.empty()) return;
  std::error_code ec;
  fs::directory_iterator it(updateDir, ec);
  if (ec) return;
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  for (const auto& p : entries) {
    std::error_code rm;
    fs::remove(p, rm);  // a folder with something in it stays
  }
}

void rollback(const UpdaterHost& host, base::Logger& log, const std::string& reason) {
  log.warn("volviendo a la versión anterior", {{"motivo", reason}});
  // A service that cannot be opened is already stopped, or gone: either way the copy may go on.
  if (host.stopService) (void)host.stopService();
  if (host.killOthers) host.killOthers();
  if (auto st = host.copyFile(host.exePath + std::string(kBackupSuffix), host.exePath); !st) {
    log.warn("no se pudo restaurar la versión anterior", {{"err", st.error()}});
  }
  if (auto st = host.startService(); !st) {
    log.warn("no se pudo arrancar el servicio", {{"err", st.error()}});
  }
}

namespace {

base::Status update(const UpdaterHost& host, base::Logger& log, const std::string& own) {
  std::this_thread::sleep_for(host.pause);
  if (auto st = host.copyFile(host.exePath, host.exePath + std::string(kBackupSuffix)); !st) {
    return base::fail("no se pudo guardar la versión actual", st.error());
  }
  // Only a "welcome" received from now on proves that the new version reached the console.
  agent::detail::removeFile(in(host.dataDir, kRunningName));
  for (const auto& step : host.upgradeSteps(own)) {
    log.info(step.Text);
    if (auto st = step.Do(); !st) {
      rollback(host, log, fmt::format("{}: {}", step.Text, st.error().text()));
      return st;
    }
  }
  const auto until = std::chrono::steady_clock::now() + host.watch;
  while (true) {
    if (newVersionOnline(host.dataDir, own)) {
      log.info("versión nueva en marcha y conectada", {{"version", own}});
      return base::ok();
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(host.poll);
  }
  auto state = host.serviceState ? host.serviceState() : base::Result<int>(base::fail(""));
  const std::string reason = state && *state == kServiceRunning
                                 ? "la versión nueva no ha conectado con el servidor en 3 minutos"
                                 : "el servicio con la versión nueva no arranca";
  rollback(host, log, reason);
  return base::fail(reason + ": se ha vuelto a la versión anterior");
}

}  // namespace

base::Status SelfUpdate(const UpdaterHost& host, base::Logger& log, const std::string& own,
                        const std::string& ordered) {
  log.info("actualizando Tolvo Nirvel", {{"a", own}, {"pedida", ordered}});
  base::Status st = own != ordered ? base::fail(fmt::format(
                                         "el programa descargado es la versión {} y no la {}",
                                         own, ordered))
                                   : update(host, log, own);
  if (!st) {
    log.error("actualización fallida", {{"version", ordered}, {"err", st.error()}});
    if (auto w = writeUpdateFailure(host.dataDir, ordered, st.error().text()); !w) {
      log.error("no se pudo guardar el fallo de la actualización", {{"err", w.error()}});
    }
  }
  return st;
}

base::Status runSelfUpdate(const UpdaterHost& host, const std::string& own,
                           const std::string& ordered) {
  OpenedLog log = OpenLog("actualizacion.log");
  base::Status st = SelfUpdate(host, *log.logger, own, ordered);
  log.close();
  return st;
}

}  // namespace tolvo::nirvel
