// The Linux counterparts of the installation's pieces: a unit file, desktop entries for the
// tray's autostart and the menu, and a small record in the data folder for the installed version.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "agent/enroll.h"
#include "nirvel/datadir.h"
#include "nirvel/sessions.h"
#include "setup/linux_entries.h"
#include "setup/steps.h"

namespace tolvo::setup {
namespace {

namespace fs = std::filesystem;

// Every process whose program is `exe` (also once the file was replaced under it), except us.
void killCopiesOf(const std::string& exe) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    char target[4096];
    std::string link = fmt::format("/proc/{}/exe", pid);
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view t(target, size_t(n));
    if (t == exe || t == exe + " (deleted)") ::kill(pid_t(pid), SIGKILL);
  }
  ::closedir(proc);
}

// Starts `argv` in a session of its own and does not wait for it; the middle process is reaped
// at once, so nothing is left to wait for.
void startDetached(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    ::setsid();
    if (::fork() == 0) {
      // Holding none of the caller's streams: whoever reads them must not wait for this one.
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (null > 2) ::close(null);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
}

void removeLater(const Places& places) {
  const std::string script = removeLaterScript(places.configPath, places.installDir, 14);
  // A service's children end with its unit; a transient unit of its own outlives it.
  std::error_code ec;
  if (places.unitPath.starts_with("/etc/") && fs::exists("/run/systemd/system", ec) &&
      fs::exists("/usr/bin/systemd-run", ec)) {
    startDetached({"/usr/bin/systemd-run", "--quiet", "--collect", "/bin/sh", "-c", script});
    return;
  }
  startDetached({"/bin/sh", "-c", script});
}

}  // namespace

SetupSystem setupFor(Places places, std::shared_ptr<ServiceControl> service) {
  SetupSystem s;
  s.places = places;
  s.systemName = "Linux";
  s.service = std::move(service);
  s.runningExe = nirvel::currentExe();
  s.killOthers = [exe = places.exePath] { killCopiesOf(exe); };
  s.setRunKey = [places](bool on) -> base::Status {
    std::error_code ec;
    if (!on) {
      fs::remove(places.runEntry, ec);
      return base::ok();
    }
    fs::create_directories(fs::path(places.runEntry).parent_path(), ec);
    return writeFileAtomically(places.runEntry, autostartText(places.exePath), 0644);
  };
  s.createStartMenu = [places]() -> base::Status {
    std::error_code ec;
    fs::create_directories(fs::path(places.startMenuLink).parent_path(), ec);
    return writeFileAtomically(places.startMenuLink,
                               menuEntryText(places.exePath, places.installDir), 0644);
  };
  s.removeStartMenu = [link = places.startMenuLink] {
    std::error_code ec;
    fs::remove(link, ec);
  };
  s.writeUninstallKey = [record = places.record](const std::string& version) {
    InstallRecord r = readRecord(record);
    r.version = version;
    return writeRecord(record, r);
  };
  s.removeUninstallKey = [record = places.record] {
    std::error_code ec;
    fs::remove(record, ec);
  };
  s.removeFilesLater = [places] { removeLater(places); };
  s.secureDataDir = [dir = places.dataDir] { return nirvel::secureDirFor(dir); };
  s.unenroll = [](const agent::Config& cfg) { return agent::Unenroll(cfg); };
  s.installedVersion = [record = places.record] { return readRecord(record).version; };
  s.productCode = [record = places.record] { return readRecord(record).productCode; };
  s.setProductCode = [record = places.record](const std::string& code) {
    if (code.empty()) return;
    InstallRecord r = readRecord(record);
    r.productCode = code;
    (void)writeRecord(record, r);
  };
  // Packages for mass deployment on Linux are scripts; no registration is left to remove.
  s.removeInstallerLater = [](const std::string&) {};
  s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return s;
}

bool processElevated() {
  return ::geteuid() == 0;
}

SetupSystem systemSetup() {
  Places p = systemPlaces();
  auto service = systemServiceControl(p);
  return setupFor(std::move(p), std::move(service));
}

}  // namespace tolvo::setup
