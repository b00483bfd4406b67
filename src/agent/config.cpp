#include "agent/config.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "agent/config_io.h"
#include "base/json.h"

namespace tolvo::agent {

bool Config::complete() const {
  return !DeviceID.empty() && !Secret.empty() && !Server.empty();
}

std::string Config::encode() const {
  base::JsonWriter w;
  w.set("server", Server)
      .list("ports", Ports)
      .omitEmpty("insecure", Insecure)
      .set("deviceId", DeviceID)
      .set("secret", Secret)
      .set("name", Name)
      .omitEmpty("uninstallPw", UninstallPw);
  return w.dump(2);
}

base::Status Config::Save(const std::string& path) const {
  // Two saves in this process never interleave; a save by another process (the enrolment, a
  // second service start) writes its own temporary file, and the last rename wins whole.
  static std::mutex writer;
  std::lock_guard lock(writer);
  const std::string tmp = path + "." + detail::uniqueSuffix() + ".tmp";
  // A half-written file holds part of the secret and, with a new name every time, would pile up.
  if (auto st = detail::writePrivateFile(tmp, encode()); !st) {
    detail::removeFile(tmp);
    return st;
  }
  // The rename is the only step that touches the real file, so any failure leaves it as it was.
  if (auto st = detail::replaceFile(tmp, path); !st) {
    detail::removeFile(tmp);
    return st;
  }
  return base::ok();
}

base::Result<Config> DecodeConfig(std::string_view text) {
  auto cfg = base::decodeJson<Config>(text, [](base::JsonReader& r, Config& c) {
    r.read("server", c.Server)
        .read("ports", c.Ports)
        .read("insecure", c.Insecure)
        .read("deviceId", c.DeviceID)
        .read("secret", c.Secret)
        .read("name", c.Name)
        .read("uninstallPw", c.UninstallPw);
  });
  if (!cfg) return cfg;
  if (!cfg->complete()) return base::fail(kIncompleteConfig);
  return cfg;
}

base::Result<Config> LoadConfig(const std::string& path) {
  auto text = detail::readWholeFile(path);
  if (!text) return std::unexpected(text.error());
  auto cfg = DecodeConfig(*text);
  if (!cfg && !cfg.error().is(kIncompleteConfig)) return base::fail(path, cfg.error());
  return cfg;
}

base::Result<Config> LoadConfigRetry(const std::string& path, int attempts,
                                     std::chrono::milliseconds pause, const Sleeper& sleep) {
  base::Result<Config> last = base::fail(kIncompleteConfig);
  attempts = std::max(attempts, 1);
  for (int i = 0; i < attempts; ++i) {
    last = LoadConfig(path);
    if (last || last.error().isNotFound()) return last;
    if (sleep) {
      sleep(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
  return last;
}

std::string DataDir() {
  const char sep = detail::pathSeparator();
  std::string dir = detail::programDataDir();
  if (!dir.empty() && dir.back() != sep && dir.back() != '/') dir.push_back(sep);
  dir += "Tolvo";
  dir.push_back(sep);
  dir += "Nirvel";
  return dir;
}

std::string ConfigPath() {
  return DataDir() + detail::pathSeparator() + "config.json";
}

}  // namespace tolvo::agent
