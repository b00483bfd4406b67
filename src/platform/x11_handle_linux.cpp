#include "platform/x11_handle.h"

#include <sys/socket.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>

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

base::Result<std::unique_ptr<Connection>> Connection::open(const std::string& name,
                                                           pid_t server) {
  installHandlers();
  Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  const std::string shown = name.empty() ? "$DISPLAY" : name;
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
