// Test helper: starts tools/devconsole/server.mjs, reads its ports, and talks to its operator
// API. Each instance is one console on loopback with a fresh self-signed certificate. Starting
// the process and the operator calls are the system's own (devconsole_fixture_*_test.cpp).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/config.h"
#include "agent/link.h"
#include "base/log.h"

namespace tolvo::agent::testing {

using nlohmann::json;

struct DevConsoleOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string certIn, keyIn;  // reuse another instance's certificate
  json settings;              // written to a settings file when not null
};

inline DevConsoleOptions withSettings(json settings, std::string host = "127.0.0.1") {
  DevConsoleOptions o;
  o.settings = std::move(settings);
  o.host = std::move(host);
  return o;
}

class DevConsole {
 public:
  explicit DevConsole(const DevConsoleOptions& o = {});
  ~DevConsole();

  DevConsole(const DevConsole&) = delete;
  DevConsole& operator=(const DevConsole&) = delete;

  const std::string& certPath() const { return certPath_; }
  const std::string& keyPath() const { return keyPath_; }

  // Operator API: plain HTTP on 127.0.0.1.
  json call(const std::string& method, const std::string& target, const json& body = nullptr,
            int* status = nullptr) {
    return callRaw(method, target, body.is_null() ? "" : body.dump(), status);
  }
  json callRaw(const std::string& method, const std::string& target, const std::string& body,
               int* status = nullptr);

  // Adds a known device and returns {deviceId, secret, name}.
  json addDevice(const json& d = json::object()) { return call("POST", "/devices", d); }
  // A new known device, as the config its enrolment would have saved.
  Config deviceConfig(const std::string& name) {
    auto d = addDevice({{"name", name}});
    Config cfg;
    cfg.Server = "127.0.0.1";
    cfg.Ports = {httpsPort};
    cfg.Insecure = true;
    cfg.DeviceID = d["deviceId"];
    cfg.Secret = d["secret"];
    cfg.Name = d["name"];
    return cfg;
  }
  json device(const std::string& id) { return call("GET", "/devices/" + id); }
  json messages(const std::string& id) { return device(id)["messages"]; }
  void send(const std::string& id, const json& msg) {
    call("POST", "/devices/" + id + "/send", msg);
  }

  // Polls `pred` until it holds or `limit` passes.
  static bool waitUntil(const std::function<bool()>& pred,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
  }

  // Messages of that type the device sent.
  std::vector<json> sent(const std::string& id, const std::string& type) {
    std::vector<json> out;
    for (auto& m : messages(id)) {
      if (m.value("type", "") == type) out.push_back(m);
    }
    return out;
  }

  int httpsPort = 0, operatorPort = 0, stunPort = 0;
  std::string host;
  std::string certPem;

  struct Process;

 private:
  std::filesystem::path dir_;
  std::string certPath_, keyPath_;
  std::unique_ptr<Process> process_;
};

// The PEM file that makes a client trust this console's self-signed certificate, or empty where
// a client trusts only the system store (Windows): tests then switch the check off instead.
std::string consoleTrust(const DevConsole& console);

// This test program's process id (for names of temporary folders).
int processId();

// A loopback TCP port with nothing listening on it (bound, then released).
int unusedPort(const char* host = "127.0.0.1");

// Collects log records as lines.
class LogCapture {
 public:
  LogCapture()
      : logger_(base::textLogger([this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        })) {}
  base::LoggerPtr logger() const { return logger_; }
  int count(std::string_view needle) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  bool has(std::string_view needle) const { return count(needle) > 0; }
  std::string all() const {
    std::lock_guard lock(mu_);
    std::string s;
    for (auto& l : lines_) s += l;
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  base::LoggerPtr logger_;
};

}  // namespace tolvo::agent::testing
