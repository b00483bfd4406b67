// Test helper: runs the agent channel against a dev console with recording hooks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <tuple>

#include "agent/channel.h"
#include "agent/devconsole_fixture.h"

namespace tolvo::agent::testing {

using namespace std::chrono_literals;

inline constexpr const char* kRunningVersion = "0.10.55";

// What the hooks saw, under one lock.
struct Calls {
  std::mutex mu;
  std::vector<std::tuple<std::string, std::string, std::string, int>> connects;
  std::vector<Config> saves;
  std::vector<bool> online;
  std::vector<std::pair<std::string, std::string>> applied;  // path, version
  int revoked = 0;
};

class ChannelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { console = new DevConsole(); }
  static void TearDownTestSuite() {
    delete console;
    console = nullptr;
  }

  void SetUp() override {
    console->call("POST", "/pings", {{"answer", true}});
    console->call("POST", "/health", {{"status", 200}});
    console->call("DELETE", "/overrides");
    console->call("DELETE", "/requests");
    dev = console->addDevice({{"name", "PC-Recepción"}});
    id = dev["deviceId"];
    shared = std::make_shared<SharedConfig>();
    shared->config.Server = "127.0.0.1";
    shared->config.Ports = {console->httpsPort};
    shared->config.DeviceID = id;
    shared->config.Secret = dev["secret"];
    shared->config.Name = "PC-Recepción";
    opts.caFile = consoleTrust(*console);
    shared->config.Insecure = opts.caFile.empty();
    opts.statusEvery = 100ms;
    // Reconnect quickly: the delay table itself is tested without the network.
    opts.retryWait = [](std::stop_token st, Nanos) { return waitFor(st, 50ms); };
    hooks.Hostname = "PC-01";
    hooks.OS = "Windows 11 Pro";
    hooks.Connect = [this](const std::string& s, const std::string& t, const std::string& n,
                           int w) -> base::Status {
      std::lock_guard lock(calls.mu);
      calls.connects.emplace_back(s, t, n, w);
      if (s == "falla") return base::fail("no hay nadie conectado");
      return base::ok();
    };
    hooks.SaveConfig = [this](const Config& c) -> base::Status {
      std::lock_guard lock(calls.mu);
      calls.saves.push_back(c);
      if (failSave) return base::fail("disco lleno");
      return base::ok();
    };
    hooks.Online = [this](bool on) {
      std::lock_guard lock(calls.mu);
      calls.online.push_back(on);
    };
    hooks.Revoked = [this] {
      std::lock_guard lock(calls.mu);
      ++calls.revoked;
    };
  }

  void TearDown() override { stop(); }

  void start() {
    runner = std::jthread([this](std::stop_token st) {
      agent::Run(st, shared, kRunningVersion, logs.logger(), hooks, opts);
      finished = true;
    });
  }
  void stop() {
    runner.request_stop();
    if (runner.joinable()) runner.join();
  }

  // Waits for the n-th connection to `c` to have been welcomed and acknowledged (`welcomed`
  // counts Online(true) over every console).
  bool connected(int n = 1, DevConsole* c = nullptr, int welcomed = 0) {
    c = c ? c : console;
    welcomed = welcomed ? welcomed : n;
    return DevConsole::waitUntil([&] {
      auto d = c->device(id);
      std::lock_guard lock(calls.mu);
      return d["connected"].get<bool>() && d["connections"].get<int>() >= n &&
             std::count(calls.online.begin(), calls.online.end(), true) >= welcomed;
    });
  }

  std::vector<json> sent(const std::string& type) { return console->sent(id, type); }
  bool waitSent(const std::string& type, size_t n = 1) {
    return DevConsole::waitUntil([&] { return sent(type).size() >= n; });
  }

  static DevConsole* console;
  json dev;
  std::string id;
  std::shared_ptr<SharedConfig> shared;
  RunOptions opts;
  Hooks hooks;
  Calls calls;
  bool failSave = false;
  LogCapture logs;
  std::atomic<bool> finished{false};
  std::jthread runner;
};
inline DevConsole* ChannelTest::console = nullptr;

}  // namespace tolvo::agent::testing
