// Test helper: an installation under a fresh folder, the data tree below it (ProgramData), the
// real program as the thing installed and the test supervisor as the service manager.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "setup/places.h"
#include "setup/steps.h"
#include "setup/test_supervisor.h"

namespace tolvo::setup::testing {

class SetupRoot {
 public:
  explicit SetupRoot(std::string program = TOLVO_NIRVEL_EXE) {
    root_ = std::filesystem::temp_directory_path() /
            fmt::format("instalacion-{}-{}", ::getpid(), counter_++);
    std::filesystem::create_directories(root_ / "var/lib");
    ::setenv("ProgramData", (root_ / "var/lib").c_str(), 1);
    places = placesUnder(root_.string());
    supervisor =
        std::make_shared<TestSupervisor>(SupervisorOptions{places.exePath,
                                                           {"--servicio"},
                                                           std::chrono::milliseconds(100),
                                                           (root_ / "servicio.salida").string()});
    sys = setupFor(places, supervisor);
    sys.runningExe = std::move(program);
    sys.sleep = [](std::chrono::milliseconds) {};
    sys.removeFilesLater = [this] { ++filesLater; };
  }
  ~SetupRoot() {
    supervisor.reset();
    sys.service.reset();
    ::unsetenv("ProgramData");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }

  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  }

  Places places;
  std::shared_ptr<TestSupervisor> supervisor;
  SetupSystem sys;
  int filesLater = 0;

 private:
  static inline int counter_ = 0;
  std::filesystem::path root_;
};

}  // namespace tolvo::setup::testing
