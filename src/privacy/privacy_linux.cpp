#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "platform/input_block.h"
#include "platform/x11.h"
#include "platform/x11_handle.h"
#include "platform/x11_include.h"
#include "privacy/privacy.h"
#include "privacy/privacy_x11.h"

namespace tolvo::privacy {

namespace x11 = platform::x11;

namespace {

bool isXTest(std::string_view name) {
  return name.find("XTEST") != std::string_view::npos;
}

struct Device {
  int id = 0;
  std::string name;
  int use = 0;
  int attachment = 0;
};

std::vector<Device> queryDevices(Display* dpy) {
  std::vector<Device> out;
  int n = 0;
  XIDeviceInfo* list = XIQueryDevice(dpy, XIAllDevices, &n);
  for (int i = 0; list && i < n; ++i) {
    out.push_back(Device{list[i].deviceid, list[i].name ? list[i].name : "", list[i].use,
                         list[i].attachment});
  }
  if (list) XIFreeDeviceInfo(list);
  return out;
}

base::Result<std::unique_ptr<x11::Connection>> openXI(const std::string& display, pid_t server) {
  auto conn = x11::Connection::open(display, server);
  if (!conn) return std::unexpected(conn.error());
  Display* dpy = (*conn)->get();
  int opcode = 0, ev = 0, err = 0;
  int major = 2, minor = 2;
  if (!XQueryExtension(dpy, "XInputExtension", &opcode, &ev, &err) ||
      XIQueryVersion(dpy, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2)) {
    return base::fail("XInput 2.2 no disponible");
  }
  return std::move(*conn);
}

// The record: {"devices":[{"id","name","master"}]}.
base::Status writeRecord(const std::filesystem::path& path, const std::vector<FloatedDevice>& d) {
  base::Json list = base::Json::array();
  for (const auto& x : d) list.push_back({{"id", x.id}, {"name", x.name}, {"master", x.master}});
  const std::string text = base::Json{{"devices", list}}.dump();
  const auto tmp = path.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return std::unexpected(base::Error::fromErrno(errno, "no se puede anotar la privacidad"));
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return base::fail("no se puede anotar la privacidad");
  }
  return base::ok();
}

// What a previous helper recorded; nothing when there is no record, or one this user did not
// write.
std::vector<FloatedDevice> readRecord(const std::filesystem::path& path, base::Logger& log) {
  std::vector<FloatedDevice> out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return out;
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || !S_ISREG(st.st_mode)) {
    ::close(fd);
    log.warn("registro de privacidad ajeno, no se usa", {{"ruta", path.string()}});
    return out;
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(fd);
  auto j = base::parseJson(text);
  if (!j || !j->is_object() || !(*j)["devices"].is_array()) {
    log.warn("registro de privacidad ilegible", {{"ruta", path.string()}});
    return out;
  }
  for (const auto& d : (*j)["devices"]) {
    if (!d.is_object() || !d["id"].is_number_integer() || !d["name"].is_string() ||
        !d["master"].is_number_integer()) {
      continue;
    }
    out.push_back({d["id"].get<int>(), d["name"].get<std::string>(), d["master"].get<int>()});
  }
  return out;
}

}  // namespace

std::filesystem::path defaultRecord(const std::string& display) {
  std::string name = "tolvo-privacidad-";
  for (char c : display.empty() ? std::string(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "")
                                : display) {
    name += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '_';
  }
  name += ".json";
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    struct stat st {};
    if (stat(run, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) {
      return std::filesystem::path(run) / name;
    }
  }
  const std::filesystem::path dir = "/tmp/tolvo-" + std::to_string(geteuid());
  ::mkdir(dir.c_str(), 0700);
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return {};
  return dir / name;
}

struct X11Privacy::Impl {
  base::LoggerPtr log;
  X11PrivacyOptions opt;
  std::unique_ptr<x11::Connection> conn;  // apply's; guarded by mu

  mutable std::mutex mu;
  std::vector<FloatedDevice> floated;  // guarded by mu
  std::atomic<bool> blocking{false};

  std::mutex escMu;
  std::function<void()> escape;  // guarded by escMu

  int wake[2] = {-1, -1};
  std::jthread watcher;

  ~Impl() {
    if (watcher.joinable()) {
      watcher.request_stop();
      if (wake[1] >= 0) (void)!::write(wake[1], "x", 1);
      watcher.join();
    }
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Puts `devs` back on their masters; keeps those that could not be put back.
  std::vector<FloatedDevice> restoreLocked(const std::vector<FloatedDevice>& devs) {
    Display* dpy = conn->get();
    auto now = queryDevices(dpy);
    std::vector<FloatedDevice> left;
    for (const auto& d : devs) {
      auto it = std::ranges::find_if(now, [&](const Device& x) { return x.id == d.id; });
      if (it == now.end() || it->name != d.name) continue;  // unplugged meanwhile: nothing to do
      if (it->use != XIFloatingSlave) continue;             // someone attached it already
      auto m = std::ranges::find_if(now, [&](const Device& x) { return x.id == d.master; });
      if (m == now.end() || (m->use != XIMasterPointer && m->use != XIMasterKeyboard)) continue;
      XIAttachSlaveInfo a{XIAttachSlave, d.id, d.master};
      x11::ErrorTrap trap(dpy);
      XIChangeHierarchy(dpy, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&a), 1);
      if (trap.failed()) left.push_back(d);
    }
    return left;
  }

  // Floats every attached keyboard and pointer that is not an XTEST device; appends them to
  // `floated` and to the record first.
  base::Status floatAttachedLocked() {
    static constexpr std::string_view kRefused = "X11 no deja bloquear el ratón y el teclado";
    Display* dpy = conn->get();
    std::vector<FloatedDevice> fresh;
    for (const auto& d : queryDevices(dpy)) {
      if ((d.use == XISlavePointer || d.use == XISlaveKeyboard) && !isXTest(d.name)) {
        fresh.push_back({d.id, d.name, d.attachment});
      }
    }
    if (fresh.empty()) return base::ok();
    auto all = floated;
    all.insert(all.end(), fresh.begin(), fresh.end());
    if (!opt.record.empty()) {
      if (auto st = writeRecord(opt.record, all); !st) {
        return base::fail(std::string(kRefused), st.error());
      }
    }
    std::vector<FloatedDevice> done;
    for (const auto& d : fresh) {
      XIDetachSlaveInfo info{XIDetachSlave, d.id};
      x11::ErrorTrap trap(dpy);
      XIChangeHierarchy(dpy, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&info), 1);
      if (trap.failed()) {
        auto left = restoreLocked(done);
        (void)left;
        done.clear();
        if (!opt.record.empty()) {
          if (floated.empty()) {
            std::filesystem::remove(opt.record);
          } else {
            (void)writeRecord(opt.record, floated);
          }
        }
        return base::fail(std::string(kRefused));
      }
      done.push_back(d);
    }
    floated = std::move(all);
    return base::ok();
  }

  base::Status unblockLocked() {
    auto left = restoreLocked(floated);
    if (!left.empty()) {
      floated = left;
      if (!opt.record.empty()) (void)writeRecord(opt.record, floated);
      return base::fail("no se pueden devolver el ratón y el teclado");
    }
    floated.clear();
    if (!opt.record.empty()) {
      std::error_code ec;
      std::filesystem::remove(opt.record, ec);
    }
    return base::ok();
  }

  void fireEscape() {
    std::function<void()> f;
    {
      std::lock_guard lock(escMu);
      f = escape;
    }
    if (f) f();
  }

  void watch(std::stop_token st, std::promise<base::Status> ready) {
    auto c = openXI(opt.display, opt.server);
    if (!c) return ready.set_value(std::unexpected(c.error()));
    Display* dpy = (*c)->get();
    int opcode = 0, ev = 0, err = 0;
    XQueryExtension(dpy, "XInputExtension", &opcode, &ev, &err);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{XIAllDevices, sizeof bits, bits};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_HierarchyChanged);
    XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
    XSync(dpy, False);
    auto codes = [&](std::initializer_list<KeySym> syms) {
      std::vector<int> out;
      for (KeySym s : syms) {
        if (KeyCode k = XKeysymToKeycode(dpy, s)) out.push_back(k);
      }
      return out;
    };
    const auto ctrl = codes({XK_Control_L, XK_Control_R});
    const auto alt = codes({XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R, XK_ISO_Level3_Shift});
    const auto end = codes({XK_End, XK_KP_End});
    auto isIn = [](const std::vector<int>& v, int k) { return std::ranges::find(v, k) != v.end(); };
    std::map<int, bool> xtest;  // device id -> is an XTEST device
    auto refresh = [&] {
      xtest.clear();
      for (const auto& d : queryDevices(dpy)) xtest[d.id] = isXTest(d.name);
    };
    refresh();
    ready.set_value(base::ok());

    bool ctrlDown = false, altDown = false, endDown = false;
    while (!st.stop_requested() && !(*c)->dead()) {
      if (!XPending(dpy)) {
        pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake[0], POLLIN, 0}};
        ::poll(fds, wake[0] >= 0 ? 2 : 1, 500);
        if (!XPending(dpy)) continue;
      }
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type != GenericEvent || e.xcookie.extension != opcode) continue;
      if (!XGetEventData(dpy, &e.xcookie)) continue;
      const int type = e.xcookie.evtype;
      if (type == XI_HierarchyChanged) {
        XFreeEventData(dpy, &e.xcookie);
        refresh();
        // A keyboard or mouse plugged in while blocked is blocked too.
        // Checked under mu: a release in between must not be followed by floating again.
        std::lock_guard lock(mu);
        if (blocking) {
          if (auto s = floatAttachedLocked(); !s) {
            log->warn("privacidad: dispositivo nuevo sin bloquear", {{"err", s.error()}});
          }
        }
        continue;
      }
      const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
      const int key = raw->detail;
      const bool fromXTest = xtest[raw->sourceid];
      XFreeEventData(dpy, &e.xcookie);
      if (!blocking || (fromXTest && !opt.escapeFromXTest)) continue;
      const bool down = type == XI_RawKeyPress;
      if (isIn(ctrl, key)) ctrlDown = down;
      if (isIn(alt, key)) altDown = down;
      if (isIn(end, key)) {
        if (down && !endDown && ctrlDown && altDown) fireEscape();
        endDown = down;
      }
    }
  }
};

X11Privacy::X11Privacy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11Privacy::~X11Privacy() {
  std::lock_guard lock(impl_->mu);
  // Before the watcher stops: a device plugged in now must not be floated after this.
  impl_->blocking = false;
  if (!impl_->floated.empty()) {
    if (auto st = impl_->unblockLocked(); !st) {
      impl_->log->warn("no se ha podido quitar la privacidad", {{"err", st.error()}});
    }
  }
  platform::localInputBlocked() = false;
}

base::Result<std::shared_ptr<X11Privacy>> X11Privacy::open(base::LoggerPtr log,
                                                           X11PrivacyOptions opt) {
  auto impl = std::make_unique<Impl>();
  impl->log = log ? std::move(log) : base::discardLogger();
  impl->opt = std::move(opt);
  auto c = openXI(impl->opt.display, impl->opt.server);
  if (!c) return base::fail("privacidad", c.error());
  impl->conn = std::move(*c);
  if (!impl->opt.record.empty()) {
    auto old = readRecord(impl->opt.record, *impl->log);
    if (!old.empty()) {
      std::lock_guard lock(impl->mu);
      auto left = impl->restoreLocked(old);
      impl->log->info("privacidad anterior deshecha",
                      {{"dispositivos", int(old.size())}, {"pendientes", int(left.size())}});
      // What could not be put back now is kept for the next start, and for this service's
      // own release.
      impl->floated = left;
    }
    if (impl->floated.empty()) {
      std::error_code ec;
      std::filesystem::remove(impl->opt.record, ec);
    } else {
      (void)writeRecord(impl->opt.record, impl->floated);
    }
  }
  if (pipe2(impl->wake, O_CLOEXEC) != 0) impl->wake[0] = impl->wake[1] = -1;
  std::promise<base::Status> ready;
  auto readyF = ready.get_future();
  Impl* raw = impl.get();
  impl->watcher = std::jthread(
      [raw, p = std::move(ready)](std::stop_token st) mutable { raw->watch(st, std::move(p)); });
  if (auto st = readyF.get(); !st) return base::fail("privacidad", st.error());
  return std::shared_ptr<X11Privacy>(new X11Privacy(std::move(impl)));
}

base::Status X11Privacy::apply(bool block, bool black) {
  if (black) return base::fail(std::string(kNoBlackX11));
  std::lock_guard lock(impl_->mu);
  base::Status st = base::ok();
  if (block) {
    st = impl_->floatAttachedLocked();
    if (st) impl_->blocking = true;
  } else {
    impl_->blocking = false;
    st = impl_->unblockLocked();
  }
  platform::localInputBlocked() = impl_->blocking.load();
  impl_->log->info("privacidad", {{"bloqueo", block},
                                  {"negro", false},
                                  {"dispositivos", int(impl_->floated.size())},
                                  {"err", st ? std::string() : st.error().text()}});
  return st;
}

void X11Privacy::setEscape(std::function<void()> onEscape) {
  std::lock_guard lock(impl_->escMu);
  impl_->escape = std::move(onEscape);
}

std::vector<FloatedDevice> X11Privacy::floated() const {
  std::lock_guard lock(impl_->mu);
  return impl_->floated;
}

std::shared_ptr<platform::Privacy> makePrivacy(base::LoggerPtr log) {
  // The same X server the screen and input were vetted on (or $DISPLAY as it is, by hand).
  X11PrivacyOptions opt;
  opt.server = platform::sessionXServer();
  opt.record = defaultRecord({});
  auto p = X11Privacy::open(log, std::move(opt));
  if (!p) {
    if (log) log->warn("sin privacidad", {{"err", p.error()}});
    return nullptr;
  }
  return *p;
}

}  // namespace tolvo::privacy
