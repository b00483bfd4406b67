#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <map>

#include "base/timefmt.h"
#include "platform/x11.h"
#include "platform/x11_handle.h"
#include "platform/x11_include.h"

namespace tolvo::platform {

namespace {
std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct DeviceInfo {
  bool injected = false;
  bool absolute = false;  // tablets and touch screens report positions, not movements
};

std::map<int, DeviceInfo> queryDevices(Display* dpy) {
  std::map<int, DeviceInfo> out;
  int n = 0;
  XIDeviceInfo* list = XIQueryDevice(dpy, XIAllDevices, &n);
  for (int i = 0; list && i < n; ++i) {
    DeviceInfo d;
    d.injected = isInjectedDevice(list[i].name ? list[i].name : "");
    for (int c = 0; c < list[i].num_classes; ++c) {
      if (list[i].classes[c]->type == XIValuatorClass) {
        auto* v = reinterpret_cast<XIValuatorClassInfo*>(list[i].classes[c]);
        if (v->number <= 1 && v->mode == XIModeAbsolute) d.absolute = true;
      }
    }
    out[list[i].deviceid] = d;
  }
  if (list) XIFreeDeviceInfo(list);
  return out;
}
}  // namespace

X11LocalInput::X11LocalInput(base::LoggerPtr log, std::string display,
                             std::function<bool()> blocked, pid_t server)
    : server_(server),
      log_(log ? std::move(log) : base::discardLogger()),
      display_(std::move(display)),
      blocked_(std::move(blocked)) {}

X11LocalInput::~X11LocalInput() {
  if (thread_.joinable()) {
    thread_.request_stop();
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    thread_.join();
  }
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

void X11LocalInput::start() {
  std::call_once(once_, [this] {
    if (pipe2(wake_, O_CLOEXEC) != 0) {
      wake_[0] = wake_[1] = -1;
    }
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  });
}

bool X11LocalInput::active(std::chrono::nanoseconds window) {
  start();
  if (blocked_ && blocked_()) return false;
  return activity_.active(window, nowNanos());
}

bool X11LocalInput::waitReady(std::chrono::milliseconds limit) {
  start();
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [&] { return state_ != 0; });
  return state_ == 1;
}

void X11LocalInput::run(std::stop_token st) {
  auto finish = [&](int state) {
    {
      std::lock_guard lk(mu_);
      state_ = state;
    }
    cv_.notify_all();
  };
  static constexpr const char* kNoWatch =
      "prioridad del usuario local: no se puede vigilar la entrada; el técnico manda siempre";
  auto conn = x11::Connection::open(display_, server_);
  if (!conn) {
    log_->warn(kNoWatch, {{"err", conn.error()}});
    return finish(2);
  }
  Display* dpy = (*conn)->get();
  int opcode = 0, ev = 0, err = 0;
  int major = 2, minor = 0;
  if (!XQueryExtension(dpy, "XInputExtension", &opcode, &ev, &err) ||
      XIQueryVersion(dpy, &major, &minor) != Success) {
    log_->warn(kNoWatch, {{"err", "XInput 2 no disponible"}});
    return finish(2);
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XIEventMask mask{XIAllDevices, sizeof bits, bits};
  XISetMask(bits, XI_RawMotion);
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_HierarchyChanged);
  XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
  XSync(dpy, False);
  auto devices = queryDevices(dpy);
  log_->info("prioridad del usuario local",
             {{"pantalla", display_.empty() ? "$DISPLAY" : display_}});
  finish(1);

  // Relative devices report movements; their sum stands in for the pointer position.
  double px = 0, py = 0;
  while (!st.stop_requested() && !(*conn)->dead()) {
    if (!XPending(dpy)) {
      pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      poll(fds, wake_[0] >= 0 ? 2 : 1, 500);
      if (!XPending(dpy)) continue;
    }
    XEvent e;
    XNextEvent(dpy, &e);
    if (e.type != GenericEvent || e.xcookie.extension != opcode) continue;
    if (!XGetEventData(dpy, &e.xcookie)) continue;
    const int type = e.xcookie.evtype;
    if (type == XI_HierarchyChanged) {
      XFreeEventData(dpy, &e.xcookie);
      devices = queryDevices(dpy);
      continue;
    }
    const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
    const DeviceInfo dev = devices[raw->sourceid];
    InputRecord r;
    r.injected = dev.injected;
    r.unixNanos = nowNanos();
    if (type == XI_RawKeyPress) {
      r.kind = InputKind::Key;
    } else if (type == XI_RawButtonPress) {
      r.kind = InputKind::Button;
    } else {
      r.kind = InputKind::Motion;
      if (dev.absolute) {
        Window root, child;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned m = 0;
        XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &m);
        px = rx;
        py = ry;
      } else if (!dev.injected) {
        const double* v = raw->raw_values;
        for (int i = 0; i < raw->valuators.mask_len * 8 && i < 2; ++i) {
          if (!XIMaskIsSet(raw->valuators.mask, i)) continue;
          (i == 0 ? px : py) += *v++;
        }
      }
      r.x = static_cast<int>(px);
      r.y = static_cast<int>(py);
    }
    XFreeEventData(dpy, &e.xcookie);
    (r.injected ? injected_ : local_).fetch_add(1);
    activity_.record(r);
  }
}

}  // namespace tolvo::platform
