// Sessions on Linux are the X displays of the machine: the sockets in /tmp/.X11-unix, each
// owned by the user whose display it is (a root-owned display is a logon screen). The console
// is the display of seat0's active logind session, else :0.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

#include "ipc/pipe.h"
#include "ipc/pipe_posix_detail.h"
#include "nirvel/hidden.h"
#include "nirvel/posix_fd.h"
#include "nirvel/sessions.h"
#include "platform/os_release.h"

namespace tolvo::nirvel {
namespace {

namespace fs = std::filesystem;
constexpr const char* kXDir = "/tmp/.X11-unix";

std::string socketPath(uint32_t display) {
  return fmt::format("{}/X{}", kXDir, display);
}

bool liveSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  PosixFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// The owner of a live display, if it has one that is a person (not root).
std::optional<uid_t> displayOwner(uint32_t display) {
  std::string path = socketPath(display);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  if (!liveSocket(path)) return std::nullopt;
  if (st.st_uid == 0) return std::nullopt;
  return st.st_uid;
}

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  std::string shell;
};

std::optional<Account> account(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return Account{uid, pw.pw_gid, pw.pw_name, pw.pw_dir ? pw.pw_dir : "/",
                 pw.pw_shell ? pw.pw_shell : "/bin/sh"};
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

std::string searchPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::istringstream in(dirs);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return program;
}

// Starts `program` as the display's owner with that user's environment. The grandchild is
// adopted by init, so nobody has to wait for it; with `waitLimit` the caller waits until it
// exits (the end of a pipe only it holds) or the limit passes.
base::Status spawnAsUser(uint32_t display, const std::string& program,
                         const std::vector<std::string>& args,
                         std::optional<std::chrono::milliseconds> waitLimit) {
  auto owner = displayOwner(display);
  if (!owner) return base::fail(base::Error(kNoUser));
  auto acct = account(*owner);
  if (!acct) return base::fail(base::Error(kNoUser));

  // Everything the child needs is made before fork: it only makes system calls.
  std::string exe = searchPath(program);
  std::vector<std::string> env = {"HOME=" + acct->home,
                                  "USER=" + acct->name,
                                  "LOGNAME=" + acct->name,
                                  "SHELL=" + acct->shell,
                                  "PATH=/usr/local/bin:/usr/bin:/bin",
                                  fmt::format("DISPLAY=:{}", display)};
  if (const char* lang = std::getenv("LANG")) env.push_back(std::string("LANG=") + lang);
  std::string xauth = acct->home + "/.Xauthority";
  if (::access(xauth.c_str(), R_OK) == 0) env.push_back("XAUTHORITY=" + xauth);
  std::string runtime = fmt::format("/run/user/{}", acct->uid);
  struct stat st {};
  if (::stat(runtime.c_str(), &st) == 0 && st.st_uid == acct->uid) {
    env.push_back("XDG_RUNTIME_DIR=" + runtime);
    if (::access((runtime + "/bus").c_str(), F_OK) == 0) {
      env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
    }
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int ngroups = 64;
  std::vector<gid_t> groups(static_cast<size_t>(ngroups));
  if (::getgrouplist(acct->name.c_str(), acct->gid, groups.data(), &ngroups) < 0) {
    groups.resize(size_t(ngroups));
    ::getgrouplist(acct->name.c_str(), acct->gid, groups.data(), &ngroups);
  }
  groups.resize(size_t(std::max(ngroups, 0)));

  int done[2] = {-1, -1};
  if (waitLimit && ::pipe2(done, O_CLOEXEC) != 0)
    return base::fail(base::Error::fromErrno(errno, "pipe"));
  PosixFd doneRead(done[0]);
  PosixFd doneWrite(done[1]);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::fail(base::Error::fromErrno(errno, "pipe"));
  PosixFd reportRead(report[0]);
  PosixFd reportWrite(report[1]);

  pid_t middle = ::fork();
  if (middle < 0) return base::fail(base::Error::fromErrno(errno, "fork"));
  if (middle == 0) {
    ::setsid();
    pid_t child = ::fork();
    if (child != 0) ::_exit(child < 0 ? 1 : 0);
    int err = 0;
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(acct->gid) != 0 ||
        ::setuid(acct->uid) != 0) {
      err = errno;
    } else {
      if (::chdir(acct->home.c_str()) != 0) (void)::chdir("/");
      if (done[1] >= 0) ::fcntl(done[1], F_SETFD, 0);  // held open until the program ends
      ::execve(exe.c_str(), argv.data(), envp.data());
      err = errno;
    }
    [[maybe_unused]] auto w = ::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  reportWrite.reset();
  doneWrite.reset();
  int childErr = 0;
  ssize_t n;
  while ((n = ::read(reportRead.get(), &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  if (n == ssize_t(sizeof childErr)) {
    return base::fail(fmt::format("no se pudo lanzar {}", program),
                      base::Error::fromErrno(childErr, exe));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::fail(fmt::format("no se pudo lanzar {}", program));
  }
  if (waitLimit) {
    pollfd p{doneRead.get(), POLLIN, 0};
    ::poll(&p, 1, int(waitLimit->count()));
  }
  return base::ok();
}

std::optional<uint32_t> displayNumber(std::string_view name) {
  if (name.size() < 2 || name[0] != 'X') return std::nullopt;
  uint32_t n = 0;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint32_t(c - '0');
    if (n > 1'000'000) return std::nullopt;
  }
  return n;
}

}  // namespace

bool sessionZeroIsServices() {
  return false;
}

std::vector<SessionInfo> enumerateSessions() {
  std::vector<uint32_t> displays;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kXDir, ec)) {
    if (auto n = displayNumber(e.path().filename().string())) displays.push_back(*n);
  }
  std::sort(displays.begin(), displays.end());
  std::vector<SessionInfo> out;
  for (uint32_t d : displays) {
    if (!liveSocket(socketPath(d))) continue;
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
    if (n >= 0 && liveSocket(socketPath(uint32_t(n)))) return uint32_t(n);
  }
  if (liveSocket(socketPath(0))) return 0u;
  return std::nullopt;
}

std::string sessionUser(uint32_t session) {
  auto owner = displayOwner(session);
  if (!owner) return {};
  auto acct = account(*owner);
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
  auto acct = account(*owner);
  if (!acct) return fallback;
  std::string dir = xdgDownloadDir(readFile(acct->home + "/.config/user-dirs.dirs"), acct->home);
  if (dir.empty()) dir = acct->home + "/Downloads";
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
