#include "platform/x11_handle.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ipc/pipe_posix_detail.h"
#include "ipc/xserver_linux.h"

namespace tolvo::platform::x11 {

namespace {
thread_local ErrorTrap* activeTrap = nullptr;

// Errors outside a trap are dropped: a stray BadWindow (a window that closed between two
// requests) must not end the agent.
int onIOError(Display*) {
  return 0;
}

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(onXError);
    XSetIOErrorHandler(onIOError);
  });
}
}  // namespace

int onXError(Display* dpy, XErrorEvent* ev) {
  for (ErrorTrap* t = activeTrap; t; t = t->prev_) {
    if (t->dpy_ == dpy) {
      if (t->code_ == 0) t->code_ = ev->error_code;
      break;
    }
  }
  return 0;
}

struct Connection::State {
  std::atomic<bool> dead{false};
};

namespace {
void onIOExit(Display*, void* data) {
  static_cast<std::atomic<bool>*>(data)->store(true);
}
}  // namespace

namespace {
// The process listening on a unix socket address; 0 when nobody does, -1 when somebody does who
// cannot be asked (never waited for: the connect does not block).
pid_t listenerOf(const sockaddr_un& addr, socklen_t len) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return 0;
  ucred peer{};
  socklen_t plen = sizeof peer;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0 &&
            ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &plen) == 0;
  // A listener whose backlog is full (it accepts nobody) still holds the name.
  const bool busy = !ok && errno == EAGAIN;
  ::close(fd);
  return ok ? peer.pid : busy ? -1 : 0;
}

// Xlib reaches a local display through the display's abstract socket name first, which any
// local user can bind, and whoever listens there gets the X handshake. A listener there other
// than the vetted server is refused before Xlib talks to it; with nobody there Xlib goes on to
// the socket file.
base::Status abstractNameIsClean(const std::string& display, pid_t server) {
  int n = ipc::sessionFromDisplay(display);
  if (n < 0) return base::fail("no es una pantalla local");
  const std::string path = ipc::xSocketPath(uint32_t(n));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() + 1 > sizeof addr.sun_path) return base::fail("nombre demasiado largo");
  std::memcpy(addr.sun_path + 1, path.data(), path.size());
  const auto len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  pid_t there = listenerOf(addr, len);
  if (there < 0) return base::fail("otro proceso retiene su nombre abstracto");
  if (there != 0 && there != server) {
    return base::fail(fmt::format("otro proceso ({}) escucha en su nombre abstracto", there));
  }
  return base::ok();
}
}  // namespace

base::Result<std::unique_ptr<Connection>> Connection::open(const std::string& name,
                                                           pid_t server) {
  installHandlers();
  const std::string shown = name.empty() ? "$DISPLAY" : name;
  if (server > 0) {
    const char* env = std::getenv("DISPLAY");
    const std::string display = name.empty() ? (env ? env : "") : name;
    if (auto clean = abstractNameIsClean(display, server); !clean) {
      return base::fail("la pantalla X " + shown + " no es de fiar", clean.error());
    }
  }
  Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!dpy) return base::fail("no se puede abrir la pantalla X " + shown);
  if (server > 0) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(ConnectionNumber(dpy), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
        peer.pid != server) {
      XCloseDisplay(dpy);
      return base::fail(fmt::format("la pantalla X {} no la sirve el servidor de la sesión ({})",
                                    shown, server));
    }
  }
  auto state = std::make_unique<State>();
  XSetIOErrorExitHandler(dpy, onIOExit, &state->dead);
  return std::unique_ptr<Connection>(new Connection(dpy, std::move(state)));
}

Connection::Connection(Display* dpy, std::unique_ptr<State> state)
    : dpy_(dpy), state_(std::move(state)) {}

Connection::~Connection() {
  // XCloseDisplay on a dead connection would run into the I/O error path again; the socket is
  // closed by Xlib either way.
  XCloseDisplay(dpy_);
}

bool Connection::dead() const {
  return state_->dead.load();
}

ErrorTrap::ErrorTrap(Display* dpy) : dpy_(dpy), prev_(activeTrap) {
  installHandlers();
  activeTrap = this;
}

// Errors that arrive after the trap is gone fall to the handler that drops them.
ErrorTrap::~ErrorTrap() {
  activeTrap = prev_;
}

bool ErrorTrap::failed() {
  XSync(dpy_, False);
  return code_ != 0;
}

}  // namespace tolvo::platform::x11
