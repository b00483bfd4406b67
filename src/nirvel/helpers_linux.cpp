// Helpers on Linux run as the session's user (the display's owner, or the login manager's
// account at a login screen), never as root: XTest, capture, the clipboard, received files and
// the user's sound server all belong to that user. The child starts clean — descriptors 0 to 2,
// no blocked or ignored signal — with the user's identity and environment, the command pipe as
// standard input and the helper log as standard error.
#include "nirvel/helpers_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

#include <fmt/format.h>

#include "agent/config.h"
#include "ipc/xserver_linux.h"
#include "nirvel/datadir.h"
#include "nirvel/helper_env.h"
#include "nirvel/hidden_linux.h"
#include "nirvel/logfile.h"
#include "nirvel/posix_fd.h"

namespace tolvo::nirvel {
namespace {

base::Error sysError(std::string_view what) {
  return base::Error::fromErrno(errno, std::string(what));
}

class LinuxHelper final : public HelperProcess {
 public:
  LinuxHelper(pid_t pid, PosixFd input, PosixFd pidfd, std::shared_ptr<HelperPids> pids)
      : pid_(pid), input_(std::move(input)), pidfd_(std::move(pidfd)), pids_(std::move(pids)) {}
  ~LinuxHelper() override {
    // A helper still running when the table goes away is left to run; only its exit is lost.
    if (pids_) pids_->remove(pid_);
  }

  long pid() const override { return long(pid_); }

  base::Status write(std::string_view data, std::stop_token stop) override {
    std::lock_guard lock(mu_);
    if (!input_) return base::fail("ayudante cerrado");
    // The pipe is non-blocking on this side: a full one is waited for together with the stop.
    PosixFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::stop_callback onStop(stop, [fd = wake.get()] {
      uint64_t one = 1;
      [[maybe_unused]] auto r = ::write(fd, &one, sizeof one);
    });
    while (!data.empty()) {
      ssize_t n = ::write(input_.get(), data.data(), data.size());
      if (n >= 0) {
        data.remove_prefix(size_t(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return base::fail(sysError("escribir al ayudante"));
      pollfd fds[2] = {{input_.get(), POLLOUT, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        return base::fail(sysError("escribir al ayudante"));
      }
      if (fds[1].revents & POLLIN) return base::fail("el ayudante no lee sus órdenes");
    }
    return base::ok();
  }

  void kill() override {
    // Through the pidfd: the number may already belong to another process once it is reaped.
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) != 0 &&
        errno == ENOSYS) {
      ::kill(pid_, SIGKILL);
    }
  }

  std::optional<int> wait(std::stop_token stop) override {
    PosixFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::stop_callback onStop(stop, [fd = wake.get()] {
      uint64_t one = 1;
      [[maybe_unused]] auto r = ::write(fd, &one, sizeof one);
    });
    while (true) {
      pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (fds[1].revents & POLLIN) return std::nullopt;
      if (n > 0) break;
      if (n < 0) break;  // pidfd broken: fall back to a blocking wait
    }
    // Out of the trusted table while still a zombie: the id is not free for reuse yet.
    if (pids_) pids_->remove(pid_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
  }

  void closeInput() override {
    std::lock_guard lock(mu_);
    input_.reset();
  }

 private:
  pid_t pid_;
  std::mutex mu_;
  PosixFd input_;  // guarded by mu_
  PosixFd pidfd_;
  std::shared_ptr<HelperPids> pids_;
};

class LinuxLauncher final : public Launcher {
 public:
  explicit LinuxLauncher(LinuxLaunchDeps deps) : deps_(std::move(deps)) {
    // Writing to a helper that has just died must fail, not end the service.
    ::signal(SIGPIPE, SIG_IGN);
  }

  base::Result<std::unique_ptr<HelperProcess>> start(const LaunchSpec& launch) override {
    if (!deps_.account) return base::fail("CreateProcessAsUser", base::Error("sin cuentas"));
    auto who = deps_.account(launch.session);
    if (!who) return base::fail("CreateProcessAsUser", who.error());
    const Account& acct = who->first;
    HelperLaunch plan = linuxHelperLaunch(launch.args);
    if (auto st = sameServerAsBefore(plan.args, launch.session, who->second); !st) {
      return base::fail("CreateProcessAsUser", st.error());
    }
    std::vector<std::string> env = userEnvironment(acct, launch.session);
    if (plan.token) env.push_back(std::string(kTokenVariable) + "=" + *plan.token);
    if (who->second > 0) env.push_back(fmt::format("{}={}", kXServerVariable, who->second));
    if (deps_.consoleFacts) {
      if (auto facts = deps_.consoleFacts()) {
        env.push_back(std::string(kConsoleVariable) + "=" + *facts);
      }
    }
    // Where the service's sockets are when its data tree was moved (tests, the demo): the helper
    // reports the end of its session there.
    if (const char* data = std::getenv("ProgramData")) {
      env.push_back(std::string("ProgramData=") + data);
    }
    PosixFd log(deps_.openLog ? deps_.openLog() : -1);
    if (log) env.push_back(std::string(kLogVariable) + "=2");

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail("CreatePipe", sysError("pipe"));
    PosixFd readEnd(fds[0]);
    PosixFd writeEnd(fds[1]);
    // Only the service's end: the helper reads its standard input blocking.
    ::fcntl(writeEnd.get(), F_SETFL, ::fcntl(writeEnd.get(), F_GETFL) | O_NONBLOCK);

    std::vector<char*> argv;
    std::string exe = launch.exe;
    argv.push_back(exe.data());
    for (auto& a : plan.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ChildSetup setup;
    setup.as = ::geteuid() == 0 ? &acct.id : nullptr;
    setup.in = readEnd.get();
    setup.err = log.get();
    auto started = spawnClean(exe, argv.data(), envp.data(), setup);
    readEnd.reset();
    if (!started) return base::fail(fmt::format("CreateProcessAsUser: {}", exe), started.error());
    const pid_t pid = *started;
    // Known to the system socket before it can ask anything there.
    if (deps_.pids) deps_.pids->add(pid, setup.as ? acct.id.uid : ::geteuid(), launch.session);
    PosixFd pidfd(int(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
      auto err = sysError("pidfd_open");
      if (deps_.pids) deps_.pids->remove(pid);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return base::fail(err);
    }
    return std::unique_ptr<HelperProcess>(
        std::make_unique<LinuxHelper>(pid, std::move(writeEnd), std::move(pidfd), deps_.pids));
  }

 private:
  // A support session's helper that is started again (after a crash, or when the console moved)
  // may go to another display, never to another server on the display it served: that server
  // came after the session's one was gone, and it may well be someone else's.
  base::Status sameServerAsBefore(const std::vector<std::string>& args, uint32_t display,
                                  pid_t server) {
    std::string id;
    for (const auto& a : args) {
      if (a.starts_with("--sesion=")) id = a.substr(9);
    }
    if (id.empty() || server <= 0) return base::ok();
    std::lock_guard lock(mu_);
    auto it = servers_.find(id);
    if (it != servers_.end() && it->second.first == display && it->second.second != server) {
      return base::fail(fmt::format(
          "la pantalla :{} tiene otro servidor X desde que empezó la sesión {}", display, id));
    }
    if (it == servers_.end()) {
      // Sessions long gone are forgotten first; their ids never come back.
      if (servers_.size() >= kRemembered) {
        servers_.erase(order_.front());
        order_.pop_front();
      }
      order_.push_back(id);
    }
    servers_[id] = {display, server};
    return base::ok();
  }

  static constexpr size_t kRemembered = 512;
  LinuxLaunchDeps deps_;
  std::mutex mu_;
  std::map<std::string, std::pair<uint32_t, pid_t>> servers_;  // guarded by mu_
  std::deque<std::string> order_;                               // guarded by mu_
};

// The helper log, opened as the service opens its own logs (no link followed, one name only,
// restarted when too large); the helper writes to it as its standard error.
int openHelperLog() {
  auto dir = serviceDataDir();
  if (!dir) return -1;
  auto secured = secureDirFor(*dir);
  if (!secured) return -1;
  auto file = openLogFile(*secured + "/ayudante.log", kLogLimit);
  return file ? int(file->release()) : -1;
}

}  // namespace

void HelperPids::add(pid_t pid, uid_t uid, uint32_t session) {
  std::lock_guard lock(mu_);
  pids_[pid] = Entry{uid, session};
}

void HelperPids::remove(pid_t pid) {
  std::lock_guard lock(mu_);
  pids_.erase(pid);
}

std::optional<uint32_t> HelperPids::sessionOf(pid_t pid, uid_t uid) const {
  std::lock_guard lock(mu_);
  auto it = pids_.find(pid);
  if (it == pids_.end() || it->second.uid != uid) return std::nullopt;
  return it->second.session;
}

ipc::SessionOf systemSocketRule(std::shared_ptr<HelperPids> pids) {
  return [pids](const ipc::PeerCred& peer) {
    if (auto s = pids->sessionOf(peer.pid, peer.uid)) return int(*s);
    return ipc::rootSessionOfPeer(peer);
  };
}

LinuxLaunchDeps systemLaunchDeps() {
  LinuxLaunchDeps d;
  d.account = [](uint32_t display) -> base::Result<std::pair<Account, pid_t>> {
    auto acct = helperAccount(display);
    if (!acct) return std::unexpected(acct.error());
    auto server = ipc::xServerOf(display);
    return std::pair{std::move(*acct), server ? server->pid : pid_t(0)};
  };
  d.consoleFacts = []() -> std::optional<std::string> {
    auto cfg = agent::LoadConfig(agent::ConfigPath());
    if (!cfg) return std::nullopt;
    return encodeConsoleFacts(*cfg);
  };
  d.openLog = openHelperLog;
  d.pids = std::make_shared<HelperPids>();
  return d;
}

std::unique_ptr<Launcher> makeLinuxLauncher(LinuxLaunchDeps deps) {
  return std::make_unique<LinuxLauncher>(std::move(deps));
}

std::unique_ptr<Launcher> makeLauncher() {
  return makeLinuxLauncher(systemLaunchDeps());
}

}  // namespace tolvo::nirvel
