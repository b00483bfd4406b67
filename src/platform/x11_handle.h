// Owning wrappers for X11 resources and a scoped trap for X protocol errors (Linux layer only).
#pragma once

#include "platform/x11_include.h"

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace tolvo::platform::x11 {

// unique_ptr deleter calling a free function; `Fn` is called only for a non-null pointer.
template <typename T, auto Fn>
struct FnDeleter {
  void operator()(T* p) const {
    if (p) Fn(p);
  }
};

template <typename T, auto Fn>
using Unique = std::unique_ptr<T, FnDeleter<T, Fn>>;

inline void xfree(void* p) {
  XFree(p);
}
inline void destroyImage(XImage* img) {
  XDestroyImage(img);
}

// Memory that Xlib handed out and XFree releases.
template <typename T>
using XFreePtr = std::unique_ptr<T, FnDeleter<void, xfree>>;
using ImagePtr = Unique<XImage, destroyImage>;

// A display connection. A lost connection (server gone) does not end the process, unlike Xlib's
// default: the connection is marked dead, every later request returns at once, and the owner
// opens a new one.
class Connection {
 public:
  // `name` empty means $DISPLAY. With `server` the connection must reach that process: Xlib
  // tries the display's abstract socket name first, which any local user can bind, so the
  // kernel's word on the peer decides whether this is the server that was vetted.
  static base::Result<std::unique_ptr<Connection>> open(const std::string& name,
                                                        pid_t server = 0);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* get() const { return dpy_; }
  bool dead() const;

 private:
  struct State;
  Connection(Display* dpy, std::unique_ptr<State> state);
  Display* dpy_;
  std::unique_ptr<State> state_;
};

// Catches X protocol errors of `dpy` raised on this thread while the trap lives (instead of
// Xlib's default handler, which ends the process). `failed()` syncs with the server first, so
// it covers every request made since the trap was set.
int onXError(Display* dpy, XErrorEvent* ev);

class ErrorTrap {
 public:
  explicit ErrorTrap(Display* dpy);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  bool failed();
  // Without a sync: enough after a request that waits for its reply (errors come first).
  bool seen() const { return code_ != 0; }
  int code() const { return code_; }  // first error code seen (0 when none)

 private:
  friend int onXError(Display*, XErrorEvent*);
  Display* dpy_;
  ErrorTrap* prev_;
  int code_ = 0;
};

}  // namespace tolvo::platform::x11
