// Sessions on Linux are the X displays of the machine: the sockets in /tmp/.X11-unix whose
// server runs as the socket's owner (the user whose display it is) or as root (a root-owned
// display is a logon screen). The console is the display of seat0's active logind session,
// else :0.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "files/userfiles.h"
#include "ipc/pipe.h"
#include "ipc/pipe_posix_detail.h"
#include "ipc/xserver_linux.h"
#include "nirvel/hidden.h"
#include "nirvel/posix_fd.h"
#include "nirvel/sessions.h"
#include "nirvel/sessions_linux.h"
#include "platform/os_release.h"

namespace tolvo::nirvel {
namespace {

namespace fs = std::filesystem;

// The owner of a trusted live display, if it has one that is a person (not root).
std::optional<uid_t> displayOwner(uint32_t display) {
  auto server = ipc::xServerOf(display);
  if (!server || server->owner == 0) return std::nullopt;
  return server->owner;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string keyValue(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
  }
  return {};
}

// The logind session whose display is `display`, or empty.
std::string logindSessionOf(uint32_t display) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/run/systemd/sessions", ec)) {
    if (e.path().extension() == ".ref") continue;
    std::string d = keyValue(readFile(e.path().string()), "DISPLAY");
    if (!d.empty() && d == fmt::format(":{}", display)) return e.path().filename().string();
  }
  return {};
}

// Starts `program` as the display's owner with that user's environment. The grandchild is
// adopted by init, so nobody has to wait for it; with `waitLimit` the middle process waits for
// it (at most that long) before it exits, and the caller waits for the middle one.
base::Status spawnAsUser(uint32_t display, const std::string& program,
                         const std::vector<std::string>& args,
                         std::optional<std::chrono::milliseconds> waitLimit) {
  auto owner = displayOwner(display);
  if (!owner) return base::fail(base::Error(kNoUser));
  auto acct = accountOf(*owner);
  if (!acct) return base::fail(base::Error(kNoUser));

  // Everything the child needs is made before fork: it only makes system calls.
  std::string exe = searchPath(program);
  std::vector<std::string> env = userEnvironment(*acct, display);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const bool asOther = ::geteuid() == 0;
  const int limitMs = waitLimit ? int(waitLimit->count()) : -1;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::fail(base::Error::fromErrno(errno, "pipe"));
  PosixFd reportRead(report[0]);
  PosixFd reportWrite(report[1]);

  pid_t middle = ::fork();
  if (middle < 0) return base::fail(base::Error::fromErrno(errno, "fork"));
  if (middle == 0) {
    ::setsid();
    pid_t child = ::fork();
    if (child < 0) ::_exit(1);
    if (child == 0) {
      ChildSetup setup;
      setup.as = asOther ? &acct->id : nullptr;
      setup.keep = report[1];
      int err = prepareChild(setup);
      if (err == 0) {
        ::execve(exe.c_str(), argv.data(), envp.data());
        err = errno;
      }
      [[maybe_unused]] auto w = ::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    ::close(report[1]);
    if (limitMs >= 0) {
      int pidfd = int(::syscall(SYS_pidfd_open, child, 0));
      if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        ::poll(&p, 1, limitMs);
      }
    }
    ::_exit(0);
  }
  reportWrite.reset();
  int childErr = 0;
  ssize_t n;
  while ((n = ::read(reportRead.get(), &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (n == ssize_t(sizeof childErr)) {
    return base::fail(fmt::format("no se pudo lanzar {}", program),
                      base::Error::fromErrno(childErr, exe));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::fail(fmt::format("no se pudo lanzar {}", program));
  }
  return base::ok();
}

}  // namespace

std::optional<Account> accountOf(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  Account a;
  a.id.uid = uid;
  a.id.gid = pw.pw_gid;
  a.id.home = pw.pw_dir ? pw.pw_dir : "/";
  a.name = pw.pw_name;
  a.shell = pw.pw_shell ? pw.pw_shell : "/bin/sh";
  int ngroups = 64;
  a.id.groups.resize(size_t(ngroups));
  if (::getgrouplist(a.name.c_str(), a.id.gid, a.id.groups.data(), &ngroups) < 0) {
    a.id.groups.resize(size_t(ngroups));
    ::getgrouplist(a.name.c_str(), a.id.gid, a.id.groups.data(), &ngroups);
  }
  a.id.groups.resize(size_t(std::max(ngroups, 0)));
  return a;
}

std::optional<Account> greeterAccount(uint32_t display) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/run/systemd/sessions", ec)) {
    if (e.path().extension() == ".ref") continue;
    std::string text = readFile(e.path().string());
    if (keyValue(text, "CLASS") != "greeter") continue;
    if (ipc::sessionFromDisplay(keyValue(text, "DISPLAY")) != int(display)) continue;
    std::string uid = keyValue(text, "UID");
    if (uid.empty() || uid.size() > 9 || uid.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    uid_t n = uid_t(std::stoul(uid));
    if (n == 0) continue;
    return accountOf(n);
  }
  return std::nullopt;
}

base::Result<Account> helperAccount(uint32_t display) {
  if (::geteuid() != 0) {
    if (auto self = accountOf(::geteuid())) return *self;
    return base::fail(fmt::format("la cuenta {} no existe", ::geteuid()));
  }
  auto server = ipc::xServerOf(display);
  if (!server) {
    return base::fail(fmt::format("la pantalla :{} no es de ningún usuario de confianza", display));
  }
  std::optional<Account> acct;
  if (server->owner != 0) {
    acct = accountOf(server->owner);
  } else {
    acct = greeterAccount(display);
    if (!acct) {
      return base::fail(
          fmt::format("la pantalla :{} no tiene usuario ni pantalla de inicio de sesión", display));
    }
  }
  if (!acct) return base::fail(fmt::format("la cuenta {} no existe", server->owner));
  return *acct;
}

std::vector<std::string> userEnvironment(const Account& acct, uint32_t display) {
  const std::string& home = acct.id.home;
  std::vector<std::string> env = {"HOME=" + home,
                                  "USER=" + acct.name,
                                  "LOGNAME=" + acct.name,
                                  "SHELL=" + acct.shell,
                                  "PATH=/usr/local/bin:/usr/bin:/bin",
                                  fmt::format("DISPLAY=:{}", display)};
  if (const char* lang = std::getenv("LANG")) env.push_back(std::string("LANG=") + lang);
  std::string xauth = home + "/.Xauthority";
  struct stat st {};
  if (::stat(xauth.c_str(), &st) == 0 && st.st_uid == acct.id.uid) {
    env.push_back("XAUTHORITY=" + xauth);
  }
  std::string runtime = fmt::format("/run/user/{}", acct.id.uid);
  if (::stat(runtime.c_str(), &st) == 0 && st.st_uid == acct.id.uid) {
    env.push_back("XDG_RUNTIME_DIR=" + runtime);
    if (::access((runtime + "/bus").c_str(), F_OK) == 0) {
      env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
    }
  }
  return env;
}

bool sessionZeroIsServices() {
  return false;
}

std::vector<SessionInfo> enumerateSessions() {
  std::vector<SessionInfo> out;
  for (uint32_t d : ipc::xDisplayNumbers()) {
    // A display whose server is not its owner's (or the system's) is nobody's session.
    if (!ipc::xServerOf(d)) continue;
    SessionInfo s;
    s.id = d;
    s.station = fmt::format(":{}", d);
    s.state = kStateActive;
    s.user = sessionUser(d);
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<uint32_t> consoleSession() {
  std::string seat = readFile("/run/systemd/seats/seat0");
  std::string active = keyValue(seat, "ACTIVE");
  if (!active.empty() && active.find('/') == std::string::npos) {
    std::string display = keyValue(readFile("/run/systemd/sessions/" + active), "DISPLAY");
    int n = ipc::sessionFromDisplay(display);
    if (n >= 0 && ipc::xServerOf(uint32_t(n))) return uint32_t(n);
  }
  if (ipc::xServerOf(0)) return 0u;
  return std::nullopt;
}

std::string sessionUser(uint32_t session) {
  auto owner = displayOwner(session);
  if (!owner) return {};
  auto acct = accountOf(*owner);
  return acct ? acct->name : std::to_string(*owner);
}

base::Status LaunchAsUser(uint32_t session, const std::string& program,
                          const std::vector<std::string>& args) {
  return spawnAsUser(session, program, args, std::nullopt);
}

base::Status RunAsUserWait(uint32_t session, const std::string& program,
                           std::chrono::milliseconds limit, const std::vector<std::string>& args) {
  return spawnAsUser(session, program, args, limit);
}

base::Status LockSession(int session) {
  static const std::string kNothing = "no hay ninguna sesión iniciada que bloquear";
  uint32_t target = 0;
  if (session < 0) {
    auto console = consoleSession();
    if (!console) return base::fail(kNothing);
    target = *console;
  } else {
    target = uint32_t(session);
  }
  if (!displayOwner(target)) return base::fail(kNothing);
  // logind locks every screen locker of the session; without logind, the user's screensaver.
  if (std::string id = logindSessionOf(target); !id.empty()) {
    if (hidden("loginctl", {"lock-session", id})) return base::ok();
  }
  auto st = LaunchAsUser(target, "xdg-screensaver", {"lock"});
  if (!st && st.error().is(kNoUser)) return base::fail(kNothing);
  return st;
}

base::Result<long> EnsureSASPolicy() {
  return base::fail("la secuencia Ctrl+Alt+Supr no está disponible en este sistema");
}

base::Status SendSAS() {
  return base::fail("la secuencia Ctrl+Alt+Supr no está disponible en este sistema");
}

std::string UserDownloads() {
  // Shared by every local user, like Windows' public Downloads.
  std::string fallback = "/var/tmp/Tolvo";
  int mine = ipc::MySession();
  if (mine < 0) return fallback;
  auto owner = displayOwner(uint32_t(mine));
  if (!owner) return fallback;
  auto acct = accountOf(*owner);
  if (!acct) return fallback;
  const std::string& home = acct->id.home;
  // Read without waiting on a FIFO or reading a device planted there; a download folder that
  // is not the user's (another user's home, say) is not taken.
  std::string dir = xdgDownloadDir(files::readUserDirs(home), home);
  if (!dir.empty() && !files::userOwnsFolder(dir, home, *owner)) dir.clear();
  if (dir.empty()) dir = home + "/Downloads";
  return dir + "/Tolvo";
}

void ShowInExplorer(const std::string& path) {
  int mine = ipc::MySession();
  if (mine < 0) return;
  std::string folder = fs::path(path).parent_path().string();
  (void)LaunchAsUser(uint32_t(mine), "xdg-open", {folder.empty() ? "/" : folder});
}

std::string OSName() {
  return platform::osNameFromOsRelease(readFile("/etc/os-release"));
}

std::string currentExe() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string{} : p.string();
}

}  // namespace tolvo::nirvel

namespace tolvo::nirvel {

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace tolvo::nirvel
