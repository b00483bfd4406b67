// The service's table of helper processes, one per support session: it starts each helper in
// the chosen session with a private pipe as its standard input, feeds it commands, records the
// connection, follows the physical console to another session and re-launches a helper that
// died while it should follow the console.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/messages.h"
#include "base/error.h"
#include "nirvel/connlog.h"
#include "base/sync.h"
#include "base/task_set.h"

namespace tolvo::nirvel {

// A started helper process as the table sees it.
class HelperProcess {
 public:
  virtual ~HelperProcess() = default;
  virtual long pid() const = 0;
  // Writes to the helper's standard input; fails once the process is gone, and when `stop`
  // fires while the pipe is full (a helper that stops reading must not hold its writer).
  virtual base::Status write(std::string_view data, std::stop_token stop = {}) = 0;
  // Waits for the end of the process and gives its exit code; nullopt when `stop` fired first.
  virtual std::optional<int> wait(std::stop_token stop) = 0;
  // Closes the service's end of the standard-input pipe.
  virtual void closeInput() = 0;
  // Ends the process at once; its exit still comes through wait().
  virtual void kill() = 0;
};

// What a launcher needs to start one helper.
struct LaunchSpec {
  std::string exe;
  std::vector<std::string> args;  // without the program path
  uint32_t session = 0;
};

// Starts helpers: Windows in a user's session with the service's token moved there; Linux on
// the session's display as its owner (helpers_linux.h).
class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual base::Result<std::unique_ptr<HelperProcess>> start(const LaunchSpec& launch) = 0;
};
std::unique_ptr<Launcher> makeLauncher();  // helpers_win.cpp / helpers_linux.cpp

// The helper's argument list: --ayudante, --sesion=, --token=, --tecnico=.
std::vector<std::string> helperArgs(const std::string& session, const std::string& token,
                                    const std::string& tech);
// The program path and the arguments, each quoted by the Windows rule, joined by spaces.
std::string helperCommandLine(const std::string& exe, const std::vector<std::string>& args);

// How the table sees the users' sessions (the real ones in production, fakes in tests).
struct SessionView {
  std::function<std::optional<uint32_t>()> console;
  std::function<std::vector<agent::UserSession>()> sessions;
  std::function<std::string(uint32_t)> user;  // DOMAIN\user or empty
};
SessionView systemSessions();

struct HelperTimings {
  std::chrono::milliseconds watchEvery{250};
  std::chrono::milliseconds firstWait{100};  // before re-launch attempt 0
  std::chrono::milliseconds shortWait{250};  // before attempts 1..40
  std::chrono::milliseconds longWait{1000};  // before attempts 41..129
  int attempts = 130;
  std::chrono::seconds reopenWindow{300};
  size_t reopenLimit = 6;  // re-launches within the window
  // How long the service's stop waits for the helpers to end their sessions before it ends them.
  std::chrono::milliseconds stopGrace{5000};
};

// Lines waiting for one helper's writer; a helper that has this many unread is not reading.
inline constexpr size_t kHelperOutbox = 64;

using Logf = std::function<void(const std::string&)>;

class Helpers {
 public:
  struct Options {
    std::string Exe;
    Logf log;
    std::function<void()> OnChange;
    bool Record = false;
    bool Relaunch = false;
    std::shared_ptr<ConnectionLog> connLog;  // used when Record
    std::shared_ptr<Launcher> launcher;
    SessionView sessions;
    std::function<void(long pid)> plainDrop;  // releases the plain-wallpaper requests of a pid
    HelperTimings timings;
  };

  explicit Helpers(Options options);
  // Freezes the table and stops its tasks (waiters stop waiting; processes are left running,
  // and the end of their standard input tells them the service has gone).
  ~Helpers();
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;

  // Chooses the session (negative: the console), whether the helper follows the console, and
  // starts it.
  base::Status Launch(const std::string& id, const std::string& tech, int session,
                      const std::vector<std::string>& args);
  // Queues the command for the helpers of `session` (all when negative), ended ones included;
  // the number of helpers that took it. Never waits for a helper: one whose queue is full has
  // stopped reading and is not counted.
  int Send(const std::string& cmd, const std::vector<std::string>& paths, int session);
  // The helper of `id` says its support session ended.
  void Ended(const std::string& id);
  // Names of technicians of helpers that have not ended, sorted.
  std::vector<std::string> Techs(int session);
  int Count();
  // No more launches, re-launches or console following, for good. A launch under way when the
  // table freezes ends the helper it started.
  void Freeze();
  bool frozen() const { return frozen_; }
  // The service's stop, in two steps around the agent channel's: freeze and tell every helper
  // `cmd` (nothing when empty), ending at once those that cannot take it; then wait up to the
  // stop grace for the helpers to exit, end the rest and wait for their exits to be recorded.
  void beginStop(const std::string& cmd);
  void finishStop();

 private:
  struct Proc {
    std::string session;
    std::string tech;
    bool ended = false;  // guarded by mu_
    uint32_t win = 0;
    std::unique_ptr<HelperProcess> process;
    bool follow = false;
    std::vector<std::string> args;
    std::vector<std::chrono::steady_clock::time_point> reopened;
    // Lines for the helper's standard input, written by its own writer task; closed when the
    // helper is gone.
    base::BoundedQueue<std::string> outbox{kHelperOutbox};
    std::atomic<bool> deaf{false};   // the outbox was found full once (logged once)
    std::atomic<bool> stuck{false};  // found full, and nothing written since
    std::stop_source writerStop;    // the process has exited: a blocked write gives up
  };

  base::Status start(const std::string& id, const std::string& tech, uint32_t win, bool follow,
                     const std::vector<std::string>& args,
                     std::vector<std::chrono::steady_clock::time_point> reopened);
  void waiter(std::shared_ptr<Proc> proc, std::stop_token stop);
  static void writer(const std::shared_ptr<Proc>& proc, std::stop_token stop);
  // Queues a line for one helper; false when it is gone or not reading.
  bool deliver(Proc& proc, const std::string& line);
  // Ends a helper that was started but will not be kept, and reaps it.
  static void discard(HelperProcess& process);
  void reopen(std::shared_ptr<Proc> proc, std::stop_token stop);
  void watchConsole(std::stop_token stop, std::optional<uint32_t> remembered);
  void changed();
  void logf(const std::string& text) const {
    if (opt_.log) opt_.log(text);
  }

  Options opt_;
  std::atomic<bool> frozen_{false};
  std::once_flag watchOnce_;
  std::mutex mu_;
  std::condition_variable gone_;  // a helper left list_
  std::map<std::string, std::shared_ptr<Proc>> list_;  // guarded by mu_
  base::TaskSet tasks_;  // last: its destructor joins the tasks while the rest still exists
};

}  // namespace tolvo::nirvel
