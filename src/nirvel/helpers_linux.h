// The Linux helper launcher's parts that the rest of the service sees: who a helper runs as,
// and which processes on the system socket are the service's own helpers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "ipc/pipe_posix_detail.h"
#include "nirvel/helpers.h"
#include "nirvel/sessions_linux.h"

namespace tolvo::nirvel {

// The helpers the service started and has not yet seen exit, by process id. A process leaves
// the table before it is reaped, so its id cannot have been reused by another while it is here.
class HelperPids {
 public:
  void add(pid_t pid, uid_t uid, uint32_t session);
  void remove(pid_t pid);
  // The session of a caller that is one of the helpers (same id and user), else none.
  std::optional<uint32_t> sessionOf(pid_t pid, uid_t uid) const;

 private:
  struct Entry {
    uid_t uid;
    uint32_t session;
  };
  mutable std::mutex mu_;
  std::map<pid_t, Entry> pids_;  // guarded by mu_
};

// Who may speak on the system socket: a helper this service started speaks for the session it
// was started in (known by its process id and user, never by what it claims), root for the
// display in its environment; nobody else.
ipc::SessionOf systemSocketRule(std::shared_ptr<HelperPids> pids);

struct LinuxLaunchDeps {
  // Who the helper of a display runs as, and the process id of that display's X server.
  std::function<base::Result<std::pair<Account, pid_t>>(uint32_t display)> account;
  // The console's address handed to the helper; empty: the helper reads the configuration.
  std::function<std::optional<std::string>()> consoleFacts;
  // The descriptor the helper's log records go to (standard error); -1: none.
  std::function<int()> openLog;
  std::shared_ptr<HelperPids> pids;
};

// The real collaborators: the display's owner (or login manager), the device configuration's
// console, "ayudante.log" in the data folder.
LinuxLaunchDeps systemLaunchDeps();
std::unique_ptr<Launcher> makeLinuxLauncher(LinuxLaunchDeps deps);

}  // namespace tolvo::nirvel
