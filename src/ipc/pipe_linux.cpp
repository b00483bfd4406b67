// Unix-domain sockets standing in for the service's named pipes. The folder is owned by the
// service's user; both sockets can be reached by every local user, and who may speak on them,
// for which session, comes from the caller's kernel credentials (SO_PEERCRED): the system
// socket answers root (or whoever the service lets in), the control socket every user for the
// displays that user owns.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/task_set.h"
#include "base/unique_handle.h"
#include "ipc/connection_limits.h"
#include "ipc/pipe.h"
#include "ipc/pipe_posix_detail.h"
#include "ipc/request.h"
#include "ipc/xserver_linux.h"

namespace tolvo::ipc {
namespace {

using namespace std::chrono;

std::string runtimeDir() {
  const char* pd = std::getenv("ProgramData");
  if (pd != nullptr && *pd != '\0') return std::string(pd) + "/Tolvo/run";
  return "/run/tolvo-nirvel";
}

base::Error sysError(std::string_view what) {
  return base::Error::fromErrno(errno, std::string(what));
}

// The folder must be ours (or root's), a real directory, and not writable by others.
base::Status ensureRuntimeDir(const std::string& dir) {
  auto slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = dir.substr(0, slash);
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return base::fail(sysError(dir));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::fail(sysError(dir));
  if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid())) {
    return base::fail(fmt::format("carpeta {} no confiable", dir));
  }
  if ((st.st_mode & 07777) != 0755 && ::chmod(dir.c_str(), 0755) != 0) {
    return base::fail(sysError(dir));
  }
  return base::ok();
}

// Waits until fd is readable, `stop` fires (false) or the time runs out (false, errno ETIMEDOUT).
bool waitReadable(int fd, int wakeFd, int timeoutMs) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs);
  if (n == 0) errno = ETIMEDOUT;
  if (n <= 0) return false;
  if (wakeFd >= 0 && (fds[1].revents & POLLIN)) {
    errno = ECANCELED;
    return false;
  }
  return true;
}

// Reads up to the first line feed. A full buffer without one is returned as it is.
base::Result<std::string> readLine(int fd, int wakeFd, milliseconds limit) {
  std::string buf;
  auto deadline = steady_clock::now() + limit;
  char chunk[4096];
  while (buf.size() < kMaxLine) {
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0 || !waitReadable(fd, wakeFd, int(left))) {
      if (errno == ETIMEDOUT || left <= 0) return base::fail("el servicio no responde");
      return base::fail(sysError("leer"));
    }
    ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, kMaxLine - buf.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(sysError("leer"));
    }
    if (n == 0) return base::fail("tubería cerrada");
    buf.append(chunk, size_t(n));
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      buf.resize(nl);
      return buf;
    }
  }
  return buf;
}

base::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(sysError("escribir"));
    }
    data.remove_prefix(size_t(n));
  }
  return base::ok();
}

base::Result<base::UniqueFd> connectTo(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return base::fail("ruta de tubería demasiado larga");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::fail(sysError("socket"));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::fail(sysError(path));
  }
  return fd;
}

// Binds the listening socket under a temporary name, sets its mode, then renames it into place,
// so that it is never reachable with a wider mode. A live server already there is an error.
base::Result<base::UniqueFd> listenOn(const std::string& path) {
  if (auto live = connectTo(path)) {
    return base::fail("otro proceso ya sirve esta tubería");
  }
  std::string tmp = fmt::format("{}.{}.tmp", path, ::getpid());
  ::unlink(tmp.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() + 16 >= sizeof addr.sun_path)
    return base::fail("ruta de tubería demasiado larga");
  std::memcpy(addr.sun_path, tmp.c_str(), tmp.size() + 1);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::fail(sysError("socket"));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::fail(sysError("bind"));
  }
  // The system socket is open to every local user too: the service's helpers run as the
  // sessions' users, and who may speak there is decided per connection.
  mode_t mode = 0666;
  if (::chmod(tmp.c_str(), mode) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = sysError(path);
    ::unlink(tmp.c_str());
    return base::fail(err);
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return base::fail(sysError("listen"));
  return fd;
}

}  // namespace

int sessionFromDisplay(std::string_view display) {
  auto colon = display.find(':');
  if (colon == std::string_view::npos) return -1;
  int n = 0;
  bool any = false;
  for (size_t i = colon + 1; i < display.size() && display[i] >= '0' && display[i] <= '9'; ++i) {
    n = n * 10 + (display[i] - '0');
    any = true;
    if (n > 1'000'000) return -1;
  }
  return any ? n : -1;
}

namespace {

int displayInEnvironment(pid_t pid) {
  std::ifstream env(fmt::format("/proc/{}/environ", pid), std::ios::binary);
  if (!env) return -1;
  std::string var;
  while (std::getline(env, var, '\0')) {
    if (var.rfind("DISPLAY=", 0) == 0) return sessionFromDisplay(std::string_view(var).substr(8));
  }
  return -1;
}

}  // namespace

int sessionOfPeer(const PeerCred& peer) {
  // Root may act for any session, so its own DISPLAY is as good as any check. Everybody else
  // acts only for the displays they own; what their environment says just picks among them.
  if (peer.uid == 0) return displayInEnvironment(peer.pid);
  return sessionOfUser(displaysOwnedBy(peer.uid), displayInEnvironment(peer.pid));
}

int rootSessionOfPeer(const PeerCred& peer) {
  bool system = peer.uid == 0 || peer.uid == ::geteuid();
  return system ? displayInEnvironment(peer.pid) : -1;
}

std::string pipePath(const PipeName& pipe) {
  return runtimeDir() + "/" + std::string(pipe.name);
}

long currentProcessId() {
  return long(::getpid());
}

int MySession() {
  const char* d = std::getenv("DISPLAY");
  return d ? sessionFromDisplay(d) : -1;
}

void serveLines(const PipeName& pipe, const LineHandler& handler, std::stop_token stop,
                const MessageFn& message) {
  serveLinesWith(pipe, handler, stop, message,
                 pipe.access == Access::SystemOnly ? rootSessionOfPeer : sessionOfPeer);
}

void serveLinesWith(const PipeName& pipe, const LineHandler& handler, std::stop_token stop,
                    const MessageFn& message, const SessionOf& sessionOf,
                    const ConnectionLimits& limits) {
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    message(fmt::format("tubería {}: {}", pipe.name, sysError("eventfd").text()));
    return;
  }
  std::stop_callback onStop(stop, [fd = wake.get()] {
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(fd, &one, sizeof one);
  });
  const std::string path = pipePath(pipe);
  base::UniqueFd listener;
  while (!stop.stop_requested()) {
    base::Result<base::UniqueFd> made = base::fail("");
    if (auto dir = ensureRuntimeDir(runtimeDir()); !dir) {
      made = base::fail(dir.error());
    } else {
      made = listenOn(path);
    }
    if (made) {
      listener = std::move(*made);
      break;
    }
    message(fmt::format("CreateNamedPipe {}: {}", pipe.name, made.error().text()));
    pollfd p{wake.get(), POLLIN, 0};
    ::poll(&p, 1, 5000);
  }
  if (!listener) return;

  ConnectionSlots slots(limits);
  const std::string busy = encodeResponse(reply(false, std::string(kBusyText))) + "\n";
  bool starved = false;  // out of descriptors: said once per spell
  base::TaskSet tasks;   // after `slots`: its tasks are joined before the slots go

  while (!stop.stop_requested()) {
    if (!waitReadable(listener.get(), wake.get(), 1000)) continue;
    base::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The waiting client stays queued, so the listener stays readable: pause instead of
        // spinning until a connection in progress gives its descriptor back.
        if (!std::exchange(starved, true)) {
          message(fmt::format("tubería {}: {}; se espera", pipe.name, sysError("accept").text()));
        }
        pollfd p{wake.get(), POLLIN, 0};
        ::poll(&p, 1, 100);
      }
      continue;
    }
    starved = false;
    // A reply that the client does not read cannot hold its task either.
    timeval sendLimit{5, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    ucred caller{};
    socklen_t callerLen = sizeof caller;
    std::optional<ConnectionSlots::Slot> slot;
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &caller, &callerLen) == 0) {
      slot = slots.take(long(caller.uid));
    }
    auto refuse = [&](base::UniqueFd& c) {
      // A fresh socket's buffer takes this short line at once; never wait for the caller.
      [[maybe_unused]] auto n =
          ::send(c.get(), busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::shutdown(c.get(), SHUT_RDWR);
    };
    if (!slot) {
      refuse(conn);
      continue;
    }
    // Shared until the task takes it: a refused spawn destroys the task, not the connection.
    auto hold = std::make_shared<base::UniqueFd>(std::move(conn));
    bool started = tasks.spawn([&, hold, held = std::move(*slot)](std::stop_token taskStop) {
      base::UniqueFd c = std::move(*hold);
      // Who may speak, and for which session, is the caller's kernel credentials run through
      // `sessionOf`. A caller it refuses is dropped before anything is read: both sockets are
      // open to every local user, and nobody else may keep a connection waiting here.
      // Whatever the rules or the handler throw ends this connection, never the service.
      try {
        ucred cred{};
        socklen_t len = sizeof cred;
        int session = -1;
        if (::getsockopt(c.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
          session = sessionOf(PeerCred{cred.pid, cred.uid, cred.gid});
        }
        if (session >= 0) {
          base::UniqueFd taskWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
          std::stop_callback cb(taskStop, [fd = taskWake.get()] {
            uint64_t one = 1;
            [[maybe_unused]] auto r = ::write(fd, &one, sizeof one);
          });
          auto line = readLine(c.get(), taskWake.get(), limits.lineWait);
          if (line) {
            if (auto answer = handler(*line, session)) {
              answer->push_back('\n');
              (void)writeAll(c.get(), *answer);
            }
          }
        }
      } catch (const std::exception& e) {
        message(fmt::format("tubería {}: petición no atendida: {}", pipe.name, e.what()));
      } catch (...) {
        message(fmt::format("tubería {}: petición no atendida", pipe.name));
      }
      ::shutdown(c.get(), SHUT_RDWR);
      c.reset();
    });
    if (!started) refuse(*hold);
  }
  listener.reset();
  ::unlink(path.c_str());
  tasks.joinAll();
}

base::Result<std::string> exchangeLine(const PipeName& pipe, milliseconds limit,
                                       std::string_view line) {
  if (line.size() + 1 > kMaxLine) return base::fail("petición demasiado larga");
  auto deadline = steady_clock::now() + limit;
  const std::string path = pipePath(pipe);
  base::UniqueFd fd;
  while (true) {
    auto c = connectTo(path);
    if (c) {
      fd = std::move(*c);
      break;
    }
    // A full backlog is the busy server of the named pipes: retry every 50 ms.
    if (c.error().is(std::errc::resource_unavailable_try_again) && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    return base::fail(c.error());
  }
  std::string out(line);
  out.push_back('\n');
  if (auto w = writeAll(fd.get(), out); !w) {
    // A server that refuses a connection says why and closes before it reads: its line is
    // still there to be read.
    if (auto refusal = readLine(fd.get(), -1, milliseconds(200))) return refusal;
    return base::fail(w.error());
  }
  return readLine(fd.get(), -1, limit);
}

}  // namespace tolvo::ipc
