#include <fmt/format.h>

#include "platform/x11.h"
#include "platform/x11_capture.h"
#include "platform/x11_handle.h"
#include "platform/x11_input.h"

namespace tolvo::platform {

namespace x11 {

// The connection shared by screen and input, and the objects made on it. Everything but `log`,
// `opt` and `thread` is touched on the desk thread only.
struct Desk {
  base::LoggerPtr log;
  X11Options opt;
  DeskThread thread;
  std::unique_ptr<Connection> conn;
  std::unique_ptr<Capturer> cap;
  std::unique_ptr<Injector> inj;
  int gen = 0;  // incremented at every new connection
  bool warned = false;

  Desk(base::LoggerPtr l, X11Options o) : log(std::move(l)), opt(std::move(o)) {}
  ~Desk() {
    thread.run([this] { drop(); });
  }

  std::string name() const { return opt.display.empty() ? "$DISPLAY" : opt.display; }

  void drop() {
    inj.reset();
    cap.reset();
    conn.reset();
  }

  bool alive() const { return conn && !conn->dead(); }

  // While someone watches the screen it must not blank or lock for idleness: the technician's
  // looking is activity the server cannot see. Resetting the server's idle timer now and then
  // does that without changing the user's settings.
  void keepAwake() {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastAwake < std::chrono::seconds(30)) return;
    lastAwake = now;
    XResetScreenSaver(conn->get());
  }
  std::chrono::steady_clock::time_point lastAwake{};

  // (Re)opens the connection when there is none or the server went away.
  base::Status ensure() {
    if (conn && conn->dead()) {
      log->warn("conexión con la pantalla X perdida", {{"pantalla", name()}});
      drop();
    }
    if (conn) return base::ok();
    if (!opt.reopen && gen > 0) {
      return base::fail(base::Error("la pantalla X de la sesión se ha cerrado"));
    }
    auto opened = Connection::open(opt.display, opt.server);
    if (!opened) {
      if (!warned) log->warn("pantalla X", {{"err", opened.error()}});
      warned = true;
      return base::fail(temporary(opened.error()));
    }
    warned = false;
    conn = std::move(*opened);
    cap = std::make_unique<Capturer>(conn->get(),
                                     CaptureOptions{opt.useShm, opt.drawCursor, opt.trackDamage});
    inj = std::make_unique<Injector>(conn->get());
    ++gen;
    log->info("pantalla X", {{"pantalla", name()}, {"xtest", inj->available()}});
    return base::ok();
  }
};

}  // namespace x11

namespace {
std::string areaText(const Rect& r) {
  return fmt::format("{},{}-{},{}", r.x0, r.y0, r.x1, r.y1);
}
}  // namespace

X11Screen::X11Screen(std::shared_ptr<x11::Desk> desk) : desk_(std::move(desk)) {}

base::Result<Image> X11Screen::grab(const Rect& area, bool anyOrder) {
  x11::Desk& d = *desk_;
  return d.thread.run([&]() -> base::Result<Image> {
    auto got = [&]() -> base::Result<Image> {
      if (auto st = d.ensure(); !st) return std::unexpected(st.error());
      d.keepAwake();
      auto img = d.cap->capture(area, anyOrder);
      // A server gone during the capture leaves Xlib answering from nothing: a capture that
      // grabbed no part (a still screen) would pass for a good one.
      if (img && !d.alive()) return base::fail(temporary(base::Error("pantalla X perdida")));
      return img;
    }();
    if (d.gen != gen_) {
      gen_ = d.gen;
      fails_ = 0;
      checked_ = false;
    }
    if (!got) {
      ++fails_;
      const std::string text = got.error().text();
      if (fails_ == 1 || fails_ % 300 == 0 || text != lastErr_) {
        d.log->warn("captura", {{"pantalla", d.name()},
                                {"area", areaText(area)},
                                {"fallos", fails_},
                                {"err", got.error()}});
      }
      lastErr_ = text;
      return got;
    }
    if (fails_ > 0) {
      d.log->info("captura recuperada", {{"pantalla", d.name()}, {"fallos", fails_}});
      fails_ = 0;
      lastErr_.clear();
    }
    if (!checked_) {
      checked_ = true;
      d.log->info("captura",
                  {{"pantalla", d.name()}, {"area", areaText(area)}, {"negra", allBlack(*got)}});
    }
    return got;
  });
}

std::vector<Monitor> X11Screen::monitors() {
  x11::Desk& d = *desk_;
  return d.thread.run([&] {
    // A lost connection is reopened by the next capture (which may drop the image a caller is
    // still reading); until then the last list stands.
    if (d.alive()) {
      lastMonitors_ = d.cap->monitors();
    } else if (!d.conn && d.ensure()) {
      lastMonitors_ = d.cap->monitors();
    }
    if (lastMonitors_.empty()) return std::vector<Monitor>{Monitor{0, 0, 0, 0, true}};
    return lastMonitors_;
  });
}

std::optional<std::vector<Rect>> X11Screen::lastChanges() {
  x11::Desk& d = *desk_;
  return d.thread.run([&]() -> std::optional<std::vector<Rect>> {
    if (!d.alive()) return std::nullopt;
    return d.cap->lastChanges();
  });
}

std::optional<bool> X11Screen::pending() {
  x11::Desk& d = *desk_;
  return d.thread.run([&]() -> std::optional<bool> {
    // A connection that went away is reopened by a capture, which must then happen.
    if (!d.alive() || d.gen != gen_) return std::nullopt;
    const auto p = d.cap->pending();
    return d.alive() ? p : std::nullopt;
  });
}

bool X11Screen::usingShm() {
  x11::Desk& d = *desk_;
  return d.thread.run([&] { return d.alive() && d.cap->usingShm(); });
}

X11Input::X11Input(std::shared_ptr<x11::Desk> desk, std::function<base::Status()> sas,
                   std::function<base::Status()> lock)
    : desk_(std::move(desk)), sas_(std::move(sas)), lock_(std::move(lock)) {}

namespace {
// Input on a lost connection is dropped; the next capture reconnects (only a capture may
// replace the capture buffer a caller could still be reading).
template <typename F>
void onInjector(x11::Desk& d, F&& f) {
  d.thread.run([&] {
    if (!d.conn) (void)d.ensure();
    if (d.alive()) f(*d.inj);
  });
}

// The same for an injection, which says when it was dropped.
template <typename F>
base::Status inject(x11::Desk& d, F&& f) {
  return d.thread.run([&]() -> base::Status {
    if (!d.conn) (void)d.ensure();
    if (!d.alive()) return base::fail("no hay conexión con la pantalla X");
    return f(*d.inj);
  });
}
}  // namespace

base::Status X11Input::mouseMove(int x, int y) {
  return inject(*desk_, [&](x11::Injector& in) { return in.mouseMove(x, y); });
}
base::Status X11Input::mouseButton(int button, bool down) {
  return inject(*desk_, [&](x11::Injector& in) { return in.mouseButton(button, down); });
}
base::Status X11Input::wheel(int dx, int dy) {
  return inject(*desk_, [&](x11::Injector& in) { return in.wheel(dx, dy); });
}
base::Status X11Input::key(std::string_view code, bool down) {
  return inject(*desk_, [&](x11::Injector& in) { return in.key(code, down); });
}
void X11Input::releaseAll() {
  onInjector(*desk_, [&](x11::Injector& in) { in.releaseAll(); });
}
base::Status X11Input::typeRune(char32_t ch) {
  return inject(*desk_, [&](x11::Injector& in) { return in.typeRune(ch); });
}
std::vector<int> X11Input::spareKeycodes() {
  std::vector<int> out;
  onInjector(*desk_, [&](x11::Injector& in) { out = in.spareKeycodes(); });
  return out;
}

base::Status X11Input::sas() {
  if (sas_) return sas_();
  return base::fail("la secuencia Ctrl+Alt+Supr no existe en este sistema");
}

base::Status X11Input::lock() {
  if (lock_) return lock_();
  return base::fail("no se puede bloquear la sesión en este sistema");
}

namespace {
std::shared_ptr<x11::Desk> newDesk(base::LoggerPtr log, X11Options opt) {
  return std::make_shared<x11::Desk>(log ? std::move(log) : base::discardLogger(), std::move(opt));
}
}  // namespace

X11Devices makeX11(base::LoggerPtr log, X11Options opt, std::function<base::Status()> sas,
                   std::function<base::Status()> lock) {
  auto desk = newDesk(std::move(log), std::move(opt));
  return X11Devices{std::make_shared<X11Screen>(desk),
                    std::make_shared<X11Input>(desk, std::move(sas), std::move(lock))};
}

base::Result<X11Devices> openX11(base::LoggerPtr log, X11Options opt,
                                 std::function<base::Status()> sas,
                                 std::function<base::Status()> lock) {
  auto desk = newDesk(std::move(log), std::move(opt));
  if (auto st = desk->thread.run([&] { return desk->ensure(); }); !st) {
    return std::unexpected(st.error());
  }
  return X11Devices{std::make_shared<X11Screen>(desk),
                    std::make_shared<X11Input>(desk, std::move(sas), std::move(lock))};
}

}  // namespace tolvo::platform
