// The X11 CLIPBOARD selection. One thread owns the connection: it serves the selection while
// this process holds it (TARGETS and UTF8_STRING, INCR for texts larger than one request), counts
// owner changes reported by XFixes, and converts the selection for reads. Callers hand it jobs
// and wait with a time limit, so a stuck selection owner never holds the session.
#include <X11/Xatom.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include "platform/x11_include.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "base/text.h"
#include "clip/clip_share.h"
#include "clip/clipboard.h"
#include "platform/x11_handle.h"

namespace tolvo::clip {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kReadLimit = 3s;      // the owner's whole answer, INCR included
constexpr auto kOwnLimit = 1s;       // until XFixes reports our own ownership
constexpr auto kTransferIdle = 10s;  // an INCR transfer whose requestor stopped reading
// Beyond this a local text is over the sharing limit whatever its characters, so the rest of a
// huge selection is drained without keeping it.
constexpr std::size_t kMaxReadBytes = kMaxLocalCodePoints * 4 + 4;

const base::Error kNoAnswer("el programa que tiene el portapapeles no ha respondido a tiempo");
const base::Error kNotTaken("no se ha podido tomar el portapapeles de la pantalla X");
const base::Error kGone("se ha perdido la conexión con el portapapeles de la pantalla X");

struct Transfer {  // an outgoing INCR transfer
  Window requestor;
  Atom property;
  std::shared_ptr<const std::string> text;
  std::size_t offset = 0;
  Clock::time_point touched;
};

struct Read {  // the conversion being waited for
  std::promise<base::Result<std::string>> done;
  Clock::time_point deadline;
  bool incr = false;
  std::string buf;
};

class X11Clipboard final : public platform::Clipboard {
 public:
  X11Clipboard(std::unique_ptr<platform::x11::Connection> conn, int wake[2], base::LoggerPtr log)
      : conn_(std::move(conn)), dpy_(conn_->get()), log_(std::move(log)) {
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    targets_ = XInternAtom(dpy_, "TARGETS", False);
    incr_ = XInternAtom(dpy_, "INCR", False);
    prop_ = XInternAtom(dpy_, "TOLVO_PORTAPAPELES", False);
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(dpy_, win_, PropertyChangeMask);
    int err = 0;
    XFixesQueryExtension(dpy_, &fixesEvent_, &err);
    XFixesSelectSelectionInput(dpy_, win_, clipboard_,
                               XFixesSetSelectionOwnerNotifyMask |
                                   XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    // Requests can be this large; an INCR chunk stays well under it.
    long maxReq = XExtendedMaxRequestSize(dpy_);
    if (maxReq == 0) maxReq = XMaxRequestSize(dpy_);
    chunk_ = std::min<std::size_t>(256 * 1024, static_cast<std::size_t>(maxReq) * 4 / 2);
    XFlush(dpy_);
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }

  ~X11Clipboard() override {
    thread_.request_stop();
    wake();
    thread_.join();
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }

  std::uint32_t seq() override { return seq_.load(); }

  base::Result<std::string> text() override {
    std::lock_guard call(callMu_);
    auto read = std::make_shared<Read>();
    auto fut = read->done.get_future();
    read->deadline = Clock::now() + kReadLimit;
    if (!post([this, read] { startRead(read); })) return std::unexpected(kGone);
    if (fut.wait_for(kReadLimit + 1s) != std::future_status::ready)
      return std::unexpected(kNoAnswer);
    return settled(fut);
  }

  base::Status setText(std::string_view text) override {
    std::lock_guard call(callMu_);
    auto owned = std::make_shared<const std::string>(withoutNul(toLineFeeds(text)));
    auto done = std::make_shared<std::promise<base::Status>>();
    auto fut = done->get_future();
    if (!post([this, owned, done] { takeOwnership(owned, done); })) return std::unexpected(kGone);
    if (fut.wait_for(kOwnLimit + 1s) != std::future_status::ready)
      return std::unexpected(kNoAnswer);
    return settled(fut);
  }

 private:
  // ---- callers' side
  // A job dropped because the display went away leaves its promise broken.
  template <typename T>
  static T settled(std::future<T>& fut) {
    try {
      return fut.get();
    } catch (const std::future_error&) {
      return std::unexpected(kGone);
    }
  }
  bool post(std::function<void()> job) {
    if (!running_.load()) return false;
    {
      std::lock_guard lock(jobsMu_);
      jobs_.push_back(std::move(job));
    }
    wake();
    return true;
  }
  void wake() {
    char c = 1;
    (void)!::write(wakeWrite_, &c, 1);
  }

  // ---- the thread
  void loop(std::stop_token st) {
    while (!st.stop_requested() && !conn_->dead()) {
      pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      if (XPending(dpy_) == 0) (void)::poll(fds, 2, 50);
      if (fds[1].revents & POLLIN) {
        char buf[64];
        (void)!::read(wakeRead_, buf, sizeof buf);
      }
      while (!conn_->dead() && XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        handle(ev);
      }
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard lock(jobsMu_);
        jobs.swap(jobs_);
      }
      if (conn_->dead()) break;
      for (auto& j : jobs) j();
      expire();
      XFlush(dpy_);
    }
    running_ = false;
    // Whoever still waits hears why.
    if (read_) finishRead(std::unexpected(kGone));
    if (owning_) std::exchange(owning_, nullptr)->set_value(base::ok());
    {
      std::lock_guard lock(jobsMu_);
      jobs_.clear();
    }
    // The connection ends on the thread that used it: after a lost server, Xlib called from
    // another thread would wait for this one forever. A dead connection takes no requests.
    if (!conn_->dead()) {
      XDestroyWindow(dpy_, win_);
      XFlush(dpy_);
    }
    conn_.reset();
  }

  void handle(XEvent& ev) {
    if (ev.type == fixesEvent_ + XFixesSelectionNotify) {
      auto& n = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
      if (n.selection != clipboard_) return;
      seq_.fetch_add(1);
      if (n.owner == win_ && owning_) std::exchange(owning_, nullptr)->set_value(base::ok());
      return;
    }
    switch (ev.type) {
      case SelectionRequest:
        serve(ev.xselectionrequest);
        break;
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard_) text_.reset();
        break;
      case SelectionNotify:
        if (read_ && ev.xselection.requestor == win_ && ev.xselection.selection == clipboard_) {
          if (ev.xselection.property == None) {
            finishRead(std::string());
          } else {
            readProperty();
          }
        }
        break;
      case PropertyNotify:
        onProperty(ev.xproperty);
        break;
      default:
        break;
    }
  }

  void takeOwnership(std::shared_ptr<const std::string> text,
                     std::shared_ptr<std::promise<base::Status>> done) {
    text_ = std::move(text);
    XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
    if (XGetSelectionOwner(dpy_, clipboard_) != win_) {
      text_.reset();
      done->set_value(std::unexpected(kNotTaken));
      return;
    }
    // The write is done once XFixes has counted it, so the counter read next is the one this
    // write produced.
    if (owning_) owning_->set_value(base::ok());
    owning_ = std::move(done);
    owningUntil_ = Clock::now() + kOwnLimit;
  }

  void startRead(std::shared_ptr<Read> read) {
    Window owner = XGetSelectionOwner(dpy_, clipboard_);
    if (owner == None) return read->done.set_value(std::string());
    if (owner == win_) return read->done.set_value(text_ ? *text_ : std::string());
    read_ = std::move(read);
    XDeleteProperty(dpy_, win_, prop_);
    XConvertSelection(dpy_, clipboard_, utf8_, prop_, win_, CurrentTime);
  }

  void readProperty() {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, win_, prop_, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                           &format, &n, &after, &data) != Success) {
      return finishRead(std::string());
    }
    platform::x11::XFreePtr<unsigned char> hold(data);
    if (type == incr_) {
      // Deleting the property (done by the read) asks for the first chunk.
      read_->incr = true;
      return;
    }
    append(data, n, format);
    if (!read_->incr) finishRead(std::move(read_->buf));
  }

  void onProperty(const XPropertyEvent& ev) {
    if (ev.window == win_) {
      if (read_ && read_->incr && ev.atom == prop_ && ev.state == PropertyNewValue) {
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy_, win_, prop_, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                               &format, &n, &after, &data) != Success) {
          return finishRead(std::string());
        }
        platform::x11::XFreePtr<unsigned char> hold(data);
        if (n == 0) return finishRead(std::move(read_->buf));
        append(data, n, format);
      }
      return;
    }
    if (ev.state != PropertyDelete) return;
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != ev.window || it->property != ev.atom) continue;
      sendChunk(*it);
      if (it->offset == SIZE_MAX) {
        XSelectInput(dpy_, it->requestor, NoEventMask);
        transfers_.erase(it);
      }
      return;
    }
  }

  void append(const unsigned char* data, unsigned long n, int format) {
    if (format != 8 || !data) return;
    std::size_t room = kMaxReadBytes > read_->buf.size() ? kMaxReadBytes - read_->buf.size() : 0;
    read_->buf.append(reinterpret_cast<const char*>(data), std::min<std::size_t>(n, room));
  }

  void finishRead(base::Result<std::string> r) {
    auto read = std::exchange(read_, nullptr);
    if (!read) return;
    if (r) {
      // Up to the earliest NUL, with line feeds, as valid UTF-8.
      std::string& s = *r;
      if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
      s = toLineFeeds(base::sanitizeUtf8(s));
    }
    read->done.set_value(std::move(r));
  }

  void serve(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy_;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.property = None;
    reply.time = req.time;
    const Atom prop = req.property != None ? req.property : req.target;
    if (req.selection == clipboard_ && req.owner == win_ && text_) {
      platform::x11::ErrorTrap trap(dpy_);
      if (req.target == targets_) {
        const Atom offered[] = {targets_, utf8_};
        XChangeProperty(dpy_, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), 2);
        reply.property = prop;
      } else if (req.target == utf8_) {
        if (text_->size() <= chunk_) {
          XChangeProperty(dpy_, req.requestor, prop, utf8_, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text_->data()),
                          static_cast<int>(text_->size()));
        } else {
          // Larger than one request: the requestor reads it in chunks, each asked for by
          // deleting the property.
          XSelectInput(dpy_, req.requestor, PropertyChangeMask);
          const long size = static_cast<long>(text_->size());
          XChangeProperty(dpy_, req.requestor, prop, incr_, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          transfers_.push_back(Transfer{req.requestor, prop, text_, 0, Clock::now()});
        }
        reply.property = prop;
      }
      if (trap.failed()) reply.property = None;
    }
    platform::x11::ErrorTrap trap(dpy_);
    XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    (void)trap.failed();
  }

  // The next chunk of `t`; the empty chunk after the last marks the end (offset SIZE_MAX).
  void sendChunk(Transfer& t) {
    platform::x11::ErrorTrap trap(dpy_);
    const std::size_t left = t.offset < t.text->size() ? t.text->size() - t.offset : 0;
    const std::size_t n = std::min(left, chunk_);
    XChangeProperty(dpy_, t.requestor, t.property, utf8_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(t.text->data() + t.offset),
                    static_cast<int>(n));
    t.offset = n == 0 ? SIZE_MAX : t.offset + n;
    t.touched = Clock::now();
    if (trap.failed()) t.offset = SIZE_MAX;
  }

  void expire() {
    const auto now = Clock::now();
    if (read_ && now > read_->deadline) finishRead(std::unexpected(kNoAnswer));
    if (owning_ && now > owningUntil_) std::exchange(owning_, nullptr)->set_value(base::ok());
    std::erase_if(transfers_, [&](const Transfer& t) { return now - t.touched > kTransferIdle; });
  }

  std::unique_ptr<platform::x11::Connection> conn_;
  Display* dpy_;
  base::LoggerPtr log_;
  int wakeRead_ = -1, wakeWrite_ = -1;
  Atom clipboard_ = None, utf8_ = None, targets_ = None, incr_ = None, prop_ = None;
  Window win_ = None;
  int fixesEvent_ = 0;
  std::size_t chunk_ = 0;
  std::atomic<std::uint32_t> seq_{0};
  std::atomic<bool> running_{true};  // the thread still takes jobs

  std::mutex callMu_;  // one caller at a time
  std::mutex jobsMu_;
  std::deque<std::function<void()>> jobs_;  // guarded by jobsMu_

  // The thread's own.
  std::shared_ptr<const std::string> text_;  // what this process offers while it owns the selection
  std::shared_ptr<Read> read_;
  std::shared_ptr<std::promise<base::Status>> owning_;
  Clock::time_point owningUntil_;
  std::list<Transfer> transfers_;

  std::jthread thread_;  // last: it starts once everything above exists
};

}  // namespace

base::Result<std::shared_ptr<platform::Clipboard>> makeX11Clipboard(const std::string& display,
                                                                    pid_t server,
                                                                    base::LoggerPtr log) {
  auto conn = platform::x11::Connection::open(display, server);
  if (!conn) return base::fail("no se puede abrir el portapapeles de la pantalla X", conn.error());
  int ev = 0, err = 0, major = 2, minor = 0;
  if (!XFixesQueryExtension((*conn)->get(), &ev, &err) ||
      !XFixesQueryVersion((*conn)->get(), &major, &minor)) {
    return base::fail("la pantalla X no avisa de los cambios del portapapeles (falta XFixes)");
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::fail("no se puede preparar el portapapeles de la pantalla X");
  }
  return std::make_shared<X11Clipboard>(std::move(*conn), wake,
                                        log ? std::move(log) : base::discardLogger());
}

}  // namespace tolvo::clip
