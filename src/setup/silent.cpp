#include "setup/silent.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "agent/build_info.h"
#include "agent/ports.h"
#include "base/text.h"
#include "nirvel/logfile.h"
#include "nirvel/sessions.h"

namespace tolvo::setup {
namespace {

namespace fs = std::filesystem;

struct Triple {
  long parts[3] = {0, 0, 0};
};

long number(std::string_view s) {
  long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

Triple parseVersion(std::string_view v) {
  v = base::trimSpace(v);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  if (auto cut = v.find_first_of("-+ "); cut != std::string_view::npos) v = v.substr(0, cut);
  Triple t;
  for (int i = 0; i < 3; ++i) {
    // The third part keeps any further dots, and so reads as no number unless there are none.
    auto dot = i < 2 ? v.find('.') : std::string_view::npos;
    t.parts[i] = number(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return t;
}

base::Status enrollWithRetries(const SilentDeps& deps, const base::LoggerPtr& log,
                               const std::string& server, const std::vector<int>& ports,
                               const agent::EnrollRequest& request, agent::Config& out) {
  std::optional<base::Error> last;
  for (int attempt = 0; attempt < kEnrollAttempts; ++attempt) {
    auto cfg = deps.enroll(server, ports, request);
    if (cfg) {
      out = *cfg;
      return base::ok();
    }
    last = cfg.error();
    if (!cfg.error().is(agent::NetError)) break;
    log->warn("sin conexión con el servidor, se reintenta en 10 s", {{"err", cfg.error()}});
    deps.wait(kEnrollRetryWait);
  }
  return base::fail(*last);
}

}  // namespace

bool versionNewer(std::string_view a, std::string_view b) {
  Triple x = parseVersion(a), y = parseVersion(b);
  for (int i = 0; i < 3; ++i) {
    if (x.parts[i] != y.parts[i]) return x.parts[i] > y.parts[i];
  }
  return false;
}

std::string maskedKey(std::string_view key) {
  key = base::trimSpace(key);
  // The last five code points, so that a key in any script is never cut inside a character.
  const std::size_t n = base::countCodePoints(key);
  if (n <= 5) return "…";
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n - 5; ++i) (void)base::decodeUtf8(key, pos);
  return "…" + std::string(key.substr(pos));
}

bool safeProductCode(std::string_view code) {
  return !code.empty() && code.find_first_of("\"&|<>^ ") == std::string_view::npos;
}

std::string KeyFromFile(const std::string& msiPath) {
  if (msiPath.empty()) return "";
  fs::path file = fs::path(msiPath).parent_path() / kKeyFileName;
  std::ifstream in(file, std::ios::binary);
  if (!in) return "";
  std::stringstream text;
  text << in.rdbuf();
  std::string_view s = text.view();
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  return std::string(base::trimSpace(s));
}

base::Status SilentInstall(const SilentDeps& deps, const base::LoggerPtr& log,
                           const std::string& version, const std::string& server,
                           const std::vector<int>& ports, const std::string& keyArg,
                           const std::string& msiPath, const std::string& productCode) {
  const std::string key = keyArg.empty() ? KeyFromFile(msiPath) : keyArg;
  const SetupSystem& sys = deps.sys;
  if (Installed(sys).installed) {
    const std::string v = sys.installedVersion();
    if (versionNewer(v, version)) {
      log->info("ya hay una versión más nueva instalada: no se cambia",
                {{"instalada", v}, {"msi", version}});
    } else {
      log->info("Tolvo Nirvel ya está instalado: se actualiza sin darlo de alta otra vez",
                {{"instalada", v}, {"msi", version}});
      if (auto st = Upgrade(sys, version, server); !st) {
        return base::fail("actualización", st.error());
      }
    }
  } else {
    if (key.empty()) {
      return base::fail(
          "falta la clave de despliegue: pon TOLVOKEY=<clave> en la línea de comandos o deja "
          "tolvo-clave.txt junto al .msi");
    }
    log->info("alta del equipo con la clave de despliegue",
              {{"clave", maskedKey(key)}, {"servidor", server}});
    agent::EnrollRequest request;
    request.DeployKey = key;
    request.Hostname = deps.hostName;
    request.OS = deps.osName;
    request.Version = version;
    agent::Config cfg;
    if (auto st = enrollWithRetries(deps, log, server, ports, request, cfg); !st) {
      return base::fail("alta en la consola", st.error());
    }
    log->info("equipo dado de alta", {{"nombre", cfg.Name}, {"id", cfg.DeviceID}});
    if (auto st = Install(sys, cfg, version); !st) {
      // A device the console knows but that never connects would stay there for ever.
      (void)sys.unenroll(cfg);
      return base::fail("instalación", st.error());
    }
  }
  sys.setProductCode(productCode);
  return base::ok();
}

base::Status SilentUninstall(const SilentDeps& deps, const base::LoggerPtr& log) {
  if (!Installed(deps.sys).installed) {
    log->info("Tolvo Nirvel no está instalado: nada que hacer");
    return base::ok();
  }
  return Uninstall(deps.sys, true);
}

int msiAction(MsiMode mode, const SilentArgs& args, const SilentDeps& deps,
              const base::LoggerPtr& log, const std::string& version, const std::string& server,
              const std::vector<int>& ports) {
  if (!deps.elevated()) {
    log->error("hacen falta permisos de administrador");
    return kExitFailed;
  }
  base::Status st;
  if (mode == MsiMode::Install) {
    log->info("instalación con el MSI", {{"version", version}, {"msi", args.origin}});
    st = SilentInstall(deps, log, version, server, ports, args.key, args.origin, args.productCode);
  } else {
    log->info("desinstalación con el MSI", {{"version", version}});
    st = SilentUninstall(deps, log);
  }
  if (!st) {
    log->error("no se ha podido completar", {{"err", st.error()}});
    return kExitFailed;
  }
  log->info("hecho");
  return kExitOk;
}

int msiAction(MsiMode mode, const SilentArgs& args) {
  SilentDeps deps = systemSilentDeps();
  nirvel::OpenedLog log = nirvel::OpenLogIn(deps.sys.places.logDir, kSilentLogName);
  int code = msiAction(mode, args, deps, log.logger, std::string(agent::kVersion),
                       std::string(agent::kDefaultHost), agent::ParsePorts(agent::kDefaultPorts));
  log.close();
  return code;
}

SilentDeps systemSilentDeps() {
  SilentDeps d;
  d.sys = systemSetup();
  d.enroll = [](const std::string& server, const std::vector<int>& ports,
                const agent::EnrollRequest& request) {
    return agent::Enroll(server, ports, false, request);
  };
  d.wait = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  d.elevated = processElevated;
  d.hostName = nirvel::HostName();
  d.osName = nirvel::OSName();
  return d;
}

std::string InstalledVersion() {
  return systemSetup().installedVersion();
}

std::string MSIProductCode() {
  return systemSetup().productCode();
}

void setMSIProductCode(const std::string& code) {
  systemSetup().setProductCode(code);
}

void RemoveMSILater(const std::string& code) {
  if (!safeProductCode(code)) return;
  systemSetup().removeInstallerLater(code);
}

}  // namespace tolvo::setup
