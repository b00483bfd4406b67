// The enrolment window's tests on both systems: a dev console with one technician account for
// the whole suite, the window's collaborators aimed at it, and the enrolment answers the cases
// share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/devconsole_fixture.h"
#include "setupui/enrol_form.h"

namespace tolvo::setupui::testing {

inline constexpr const char* kPassword = "  clave con espacios  ";

class EnrolConsoleFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    console = new agent::testing::DevConsole(agent::testing::withSettings({
        {"accounts", {{{"email", "tec@quesna.es"}, {"password", kPassword}, {"code", "123456"}}}},
    }));
  }
  static void TearDownTestSuite() {
    delete console;
    console = nullptr;
  }
  // A console with no requests yet, and `deps` enrolling this machine there.
  void useConsole(std::string hostName, std::string osName) {
    console->call("DELETE", "/requests");
    opts.caFile = agent::testing::consoleTrust(*console);
    opts.insecure = opts.caFile.empty();
    deps.hostName = std::move(hostName);
    deps.osName = std::move(osName);
    deps.enroll = [this](const agent::EnrollRequest& r) {
      return agent::Enroll("127.0.0.1", {console->httpsPort}, r, opts);
    };
  }
  static std::vector<nlohmann::json> enrolments() {
    std::vector<nlohmann::json> out;
    for (auto& r : console->call("GET", "/requests?path=/api/v1/agent/enroll")) {
      out.push_back(nlohmann::json::parse(r["body"].get<std::string>()));
    }
    return out;
  }

  inline static agent::testing::DevConsole* console = nullptr;
  agent::LinkOptions opts;
  InstallerDeps deps;
};

// An enrolment that gives device "d-1", which the server names after the name asked for.
inline auto enrolNamedByTheServer() {
  return [](const agent::EnrollRequest& r) -> base::Result<agent::Config> {
    agent::Config c;
    c.DeviceID = "d-1";
    c.Name = "Recepción (" + r.Name + ")";
    return c;
  };
}

// An enrolment that answers device "d-tarde" only once `released` is ready (10 s at the most),
// counting its calls in `calls` when given.
inline auto enrolHeldUntil(std::shared_future<void> released, int* calls = nullptr) {
  return [calls, released](const agent::EnrollRequest&) -> base::Result<agent::Config> {
    if (calls) ++*calls;
    released.wait_for(std::chrono::seconds(10));
    agent::Config c;
    c.DeviceID = "d-tarde";
    return c;
  };
}

}  // namespace tolvo::setupui::testing
