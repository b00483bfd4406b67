// systemd through systemctl: the unit file is the registration.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "nirvel/hidden.h"
#include "setup/linux_entries.h"
#include "setup/service_control.h"
#include "setup/supervisor_link.h"

namespace tolvo::setup {
namespace {

namespace fs = std::filesystem;

class Systemd final : public ServiceControl {
 public:
  explicit Systemd(Places places) : places_(std::move(places)) {}

  base::Result<bool> exists() override {
    std::error_code ec;
    return fs::exists(places_.unitPath, ec);
  }

  base::Status create() override {
    std::error_code ec;
    fs::create_directories(fs::path(places_.unitPath).parent_path(), ec);
    if (auto st = writeFileAtomically(places_.unitPath, unitText(places_.exePath), 0644); !st) {
      return st;
    }
    if (auto st = systemctl({"daemon-reload"}); !st) return st;
    return systemctl({"enable", unitName()});
  }

  base::Status remove() override {
    (void)systemctl({"disable", unitName()});
    std::error_code ec;
    if (!fs::remove(places_.unitPath, ec) && ec) {
      return base::fail(fmt::format("no se pudo borrar {}", places_.unitPath),
                        base::Error::fromCode(ec));
    }
    return systemctl({"daemon-reload"});
  }

  // Waits for the start job, so that a unit that cannot start says so here.
  base::Status start() override { return systemctl({"start", unitName()}); }
  base::Status sendStop() override { return systemctl({"stop", "--no-block", unitName()}); }

  base::Result<int> state() override {
    // is-active answers 0 only for a running unit; anything else counts as stopped.
    if (systemctl({"is-active", "--quiet", unitName()})) return kServiceRunning;
    return kServiceStopped;
  }

 private:
  std::string unitName() const { return fs::path(places_.unitPath).filename().string(); }
  static base::Status systemctl(std::vector<std::string> args) {
    return nirvel::hidden("systemctl", args);
  }
  Places places_;
};

}  // namespace

std::shared_ptr<ServiceControl> systemServiceControl(const Places& places) {
  // A machine without systemd whose service a supervisor runs (tests and their helpers).
  if (const char* socket = std::getenv(std::string(kSupervisorVariable).c_str());
      socket != nullptr && *socket != '\0') {
    return supervisorClient(socket);
  }
  return std::make_shared<Systemd>(places);
}

}  // namespace tolvo::setup
