#include <sys/ipc.h>
#include <sys/shm.h>
#include "platform/x11_include.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/platform.h"
#include "platform/x11_capture.h"
#include "platform/x11_handle.h"

namespace tolvo::platform::x11 {

namespace {
constexpr std::size_t kMaxPendingRects = 256;

bool packedBgrx(const XImage& img, int w) {
  return img.bits_per_pixel == 32 && img.byte_order == LSBFirst && img.red_mask == 0xFF0000 &&
         img.green_mask == 0xFF00 && img.blue_mask == 0xFF && img.bytes_per_line == w * 4;
}
// Beyond this many separate parts a capture grabs its whole area at once.
constexpr std::size_t kMaxPartGrabs = 16;
}

// A shared-memory XImage attached to the server. The segment is marked for removal as soon as
// both sides hold it, so it cannot outlive the process even if we crash.
struct Capturer::ShmImage {
  Display* dpy = nullptr;
  XShmSegmentInfo info{};
  XImage* img = nullptr;
  bool attached = false;

  ~ShmImage() {
    if (attached) {
      XShmDetach(dpy, &info);
      XSync(dpy, False);
    }
    if (info.shmaddr && info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info.shmaddr);
    if (img) {
      img->data = nullptr;  // not malloc'ed: XDestroyImage must not free it
      XDestroyImage(img);
    }
  }
};

Capturer::Capturer(Display* dpy, CaptureOptions opt)
    : dpy_(dpy),
      opt_(opt),
      root_(DefaultRootWindow(dpy)),
      visual_(DefaultVisual(dpy, DefaultScreen(dpy))),
      depth_(DefaultDepth(dpy, DefaultScreen(dpy))) {
  int major = 0, minor = 0;
  Bool pixmaps = False;
  shmOk_ = opt_.useShm && XShmQueryVersion(dpy_, &major, &minor, &pixmaps);
  XSelectInput(dpy_, root_, StructureNotifyMask);
  int ev = 0, err = 0;
  fixes_ = XFixesQueryExtension(dpy_, &ev, &err);
  if (fixes_) {
    int fmaj = 0, fmin = 0;
    XFixesQueryVersion(dpy_, &fmaj, &fmin);
    // A new cursor shape comes as an event, so asking whether it changed costs no round trip.
    if (opt_.drawCursor) {
      XFixesSelectCursorInput(dpy_, root_, XFixesDisplayCursorNotifyMask);
      cursorEvent_ = ev + XFixesCursorNotify;
    }
  }
  if (XRRQueryExtension(dpy_, &ev, &err)) {
    int rmaj = 0, rmin = 0;
    if (XRRQueryVersion(dpy_, &rmaj, &rmin)) randr15_ = rmaj > 1 || (rmaj == 1 && rmin >= 5);
  }
  // The damage level that sends one event per quiet-to-drawn change, not one per drawing: the
  // areas are fetched with each capture, so the event queue stays short even when nobody
  // captures for a while.
  if (opt_.trackDamage && fixes_ && XDamageQueryExtension(dpy_, &ev, &err)) {
    int dmaj = 0, dmin = 0;
    XDamageQueryVersion(dpy_, &dmaj, &dmin);
    ErrorTrap trap(dpy_);
    const Damage d = XDamageCreate(dpy_, root_, XDamageReportNonEmpty);
    const XserverRegion region = XFixesCreateRegion(dpy_, nullptr, 0);
    if (!trap.failed() && d && region) {
      damage_ = d;
      region_ = region;
      damageEvent_ = ev + XDamageNotify;
    }
  }
}

Capturer::~Capturer() {
  part_.reset();
  shm_.reset();
  if (damage_) XDamageDestroy(dpy_, damage_);
  if (region_) XFixesDestroyRegion(dpy_, region_);
}

Rect Capturer::desktop() {
  // The root's size is asked once and then followed through its ConfigureNotify events (the
  // server sends one when the screen is resized), which saves a round trip per capture.
  XEventsQueued(dpy_, QueuedAfterReading);
  readEvents();
  if (desk_.empty()) {
    Window root = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    if (!XGetGeometry(dpy_, root_, &root, &x, &y, &w, &h, &border, &depth)) return {};
    desk_ = {0, 0, static_cast<int>(w), static_cast<int>(h)};
  }
  return desk_;
}

base::Result<std::unique_ptr<Capturer::ShmImage>> Capturer::makeShm(int w, int h) {
  auto s = std::make_unique<ShmImage>();
  s->dpy = dpy_;
  s->img = XShmCreateImage(dpy_, visual_, depth_, ZPixmap, nullptr, &s->info, w, h);
  if (!s->img) return base::fail("XShmCreateImage falló");
  s->info.shmid =
      shmget(IPC_PRIVATE, static_cast<std::size_t>(s->img->bytes_per_line) * h, IPC_CREAT | 0600);
  if (s->info.shmid < 0) return base::fail(base::Error::fromErrno(errno, "shmget falló"));
  s->info.shmaddr = static_cast<char*>(shmat(s->info.shmid, nullptr, 0));
  if (s->info.shmaddr == reinterpret_cast<char*>(-1)) {
    const int e = errno;
    shmctl(s->info.shmid, IPC_RMID, nullptr);
    return base::fail(base::Error::fromErrno(e, "shmat falló"));
  }
  s->img->data = s->info.shmaddr;
  s->info.readOnly = False;
  {
    ErrorTrap trap(dpy_);
    XShmAttach(dpy_, &s->info);
    const bool bad = trap.failed();
    shmctl(s->info.shmid, IPC_RMID, nullptr);
    if (bad) return base::fail("XShmAttach falló");
  }
  s->attached = true;
  return s;
}

base::Result<const XImage*> Capturer::grabShm(const Rect& r) {
  const int w = r.width(), h = r.height();
  if (shmOk_ && (!shm_ || w != w_ || h != h_)) {
    shm_.reset();
    part_.reset();
    pix_ = nullptr;
    if (auto made = makeShm(w, h)) {
      shm_ = std::move(*made);
    } else {
      // A server on another machine, or no shared memory for us: GetImage from now on.
      shmOk_ = false;
    }
  }
  if (!shmOk_) return nullptr;
  ErrorTrap trap(dpy_);
  if (!XShmGetImage(dpy_, root_, shm_->img, r.x0, r.y0, AllPlanes) || trap.seen()) {
    return base::fail(temporary(base::Error("XShmGetImage falló")));
  }
  return shm_->img;
}

base::Result<Image> Capturer::capture(const Rect& area, bool anyOrder) {
  const Rect desk = desktop();
  // No size at all means the server did not answer (it went away or is being reconfigured).
  if (desk.empty()) return base::fail(temporary(base::Error("XGetGeometry falló")));
  const Rect r = area.intersect(desk);
  if (r.empty()) return base::fail(kInvalidArea);
  const int w = r.width(), h = r.height();
  const bool rebuilt = w != w_ || h != h_;
  const bool fresh = rebuilt || r != lastArea_ || !haveBase_ || !damage_;
  // Fetched before grabbing: whatever is drawn from now on shows in the next fetch, so no
  // drawing can slip between two captures unseen.
  if (damage_) fetchDamage();

  if (!fresh) {
    // Parts land in the picture in the order it holds; a caller that needs RGBA gets it whole.
    if (bgrx_ && !anyOrder) {
      conv_.convert(pix_, pix_, static_cast<std::size_t>(w) * h);
      bgrx_ = false;
    }
    grabs_.clear();
    for (const Rect& d : dirty_) {
      if (const Rect g = d.intersect(r); !g.empty()) grabs_.push_back(g);
    }
    // The cursor is blended into the buffer, so wherever it is drawn the pixels under it must
    // be fresh from the server, and where it was they must be restored.
    XFreePtr<XFixesCursorImage> ci(opt_.drawCursor && fixes_ ? XFixesGetCursorImage(dpy_)
                                                             : nullptr);
    const Rect cursorNow = ci && ci->pixels ? cursorRect(*ci).intersect(r) : Rect{};
    const bool reshaped = ci && ci->cursor_serial != cursorSerial_;
    if (ci) {
      // Seen here even when it is drawn nowhere in this area, so pending() stops asking.
      pointerX_ = ci->x;
      pointerY_ = ci->y;
      cursorSerial_ = ci->cursor_serial;
      shapeSeen_ = false;
    }
    const bool moved = cursorNow != cursorAt_ || reshaped;
    if (moved || !grabs_.empty()) {
      grabs_.push_back(cursorAt_);
      grabs_.push_back(cursorNow);
    }
    std::erase_if(grabs_, [](const Rect& g) { return g.empty(); });
    std::int64_t pixels = 0;
    for (const Rect& g : grabs_) pixels += std::int64_t(g.width()) * g.height();
    // Many or large parts cost more in round trips than one whole grab.
    if (grabs_.size() <= kMaxPartGrabs && pixels * 2 <= std::int64_t(w) * h) {
      for (const Rect& g : grabs_) {
        if (auto st = grabPart(g); !st) {
          haveBase_ = false;
          return std::unexpected(st.error());
        }
      }
      if (!grabs_.empty() && ci) {
        cursorAt_ = drawCursor(r, ci.get());
        cursorSerial_ = ci->cursor_serial;
      }
      dirty_.clear();
      if (!last_) last_.emplace();
      last_->assign(grabs_.begin(), grabs_.end());
      return Image{w, h, {pix_, static_cast<std::size_t>(w) * h * 4}, bgrx_};
    }
    // Falls through to a whole grab; the changes are still known.
  }

  auto shared = grabShm(r);
  if (!shared) {
    haveBase_ = false;
    return std::unexpected(shared.error());
  }
  const XImage* img = *shared;
  ImagePtr plain;  // the GetImage path allocates its image per call
  if (!img) {
    ErrorTrap trap(dpy_);
    plain.reset(XGetImage(dpy_, root_, r.x0, r.y0, w, h, AllPlanes, ZPixmap));
    if (!plain || trap.seen()) {
      haveBase_ = false;
      return base::fail(temporary(base::Error("XGetImage falló")));
    }
    img = plain.get();
  }
  w_ = w;
  h_ = h;
  // Through MIT-SHM the pixels are converted where the server put them: the segment is ours
  // (parts are grabbed into a second one), and most of a capture's time is the frame crossing
  // from the server's core to ours; a second frame-sized buffer would only add to that.
  const std::size_t bytes = static_cast<std::size_t>(w) * h * 4;
  // A caller that takes any order gets the server's own B, G, R, x: the encoder converts only
  // what it reads, and TurboJPEG reads that order itself.
  if (shm_ && img == shm_->img && packedBgrx(*img, w)) {
    pix_ = reinterpret_cast<std::uint8_t*>(shm_->img->data);
    bgrx_ = anyOrder;
    if (!bgrx_) conv_.convert(pix_, pix_, static_cast<std::size_t>(w) * h);
    if (!rgba_.empty()) rgba_ = {};
  } else {
    if (rgba_.size() != bytes) rgba_.assign(bytes, 0);
    pix_ = rgba_.data();
    bgrx_ = false;
    convert(*img, 0, 0, w, h);
  }
  const Rect oldCursor = cursorAt_;
  cursorAt_ = opt_.drawCursor && fixes_ ? drawCursor(r) : Rect{};
  if (fresh) {
    last_.reset();
  } else {
    if (!last_) last_.emplace();
    last_->clear();
    for (const Rect& d : dirty_) {
      if (const Rect g = d.intersect(r); !g.empty()) last_->push_back(g);
    }
    for (const Rect& c : {oldCursor, cursorAt_}) {
      if (const Rect g = c.intersect(r); !g.empty()) last_->push_back(g);
    }
  }
  dirty_.clear();
  haveBase_ = damage_ != 0;
  lastArea_ = r;
  return Image{w, h, {pix_, bytes}, bgrx_};
}

base::Status Capturer::grabPart(const Rect& g) {
  const int gw = g.width(), gh = g.height();
  const int x = g.x0 - lastArea_.x0, y = g.y0 - lastArea_.y0;
  if (shmOk_ && shm_) {
    // Parts land packed at the start of a second segment as large as the area: the first one
    // holds the picture.
    if (!part_) {
      auto made = makeShm(w_, h_);
      if (!made) return base::fail(temporary(made.error()));
      part_ = std::move(*made);
    }
    XImage part = *part_->img;
    part.width = gw;
    part.height = gh;
    part.bytes_per_line = gw * (part.bits_per_pixel / 8);
    if (!XInitImage(&part)) return base::fail(temporary(base::Error("XInitImage falló")));
    ErrorTrap trap(dpy_);
    if (!XShmGetImage(dpy_, root_, &part, g.x0, g.y0, AllPlanes) || trap.seen()) {
      return base::fail(temporary(base::Error("XShmGetImage falló")));
    }
    convert(part, x, y, gw, gh);
    return base::ok();
  }
  ErrorTrap trap(dpy_);
  ImagePtr plain(XGetImage(dpy_, root_, g.x0, g.y0, gw, gh, AllPlanes, ZPixmap));
  if (!plain || trap.seen()) return base::fail(temporary(base::Error("XGetImage falló")));
  convert(*plain, x, y, gw, gh);
  return base::ok();
}

void Capturer::convert(const XImage& img, int x, int y, int w, int h) {
  const std::size_t stride = static_cast<std::size_t>(w_) * 4;
  std::uint8_t* dst = pix_ + static_cast<std::size_t>(y) * stride +
                      static_cast<std::size_t>(x) * 4;
  const bool bgrx = img.bits_per_pixel == 32 && img.byte_order == LSBFirst &&
                    img.red_mask == 0xFF0000 && img.green_mask == 0xFF00 && img.blue_mask == 0xFF;
  if (bgrx && bgrx_) {
    const auto* src = reinterpret_cast<const std::uint8_t*>(img.data);
    for (int row = 0; row < h; ++row) {
      std::memcpy(dst + row * stride, src + static_cast<std::size_t>(row) * img.bytes_per_line,
                  static_cast<std::size_t>(w) * 4);
    }
    return;
  }
  if (bgrx) {
    const auto* src = reinterpret_cast<const std::uint8_t*>(img.data);
    if (img.bytes_per_line == w * 4 && w == w_) {
      conv_.convert(src, dst, static_cast<std::size_t>(w) * h);
    } else {
      for (int row = 0; row < h; ++row) {
        bgrxToRgba(src + static_cast<std::size_t>(row) * img.bytes_per_line, dst + row * stride,
                   static_cast<std::size_t>(w));
      }
    }
    return;
  }
  // Any other visual (16-bit servers, other channel orders): slow but exact.
  auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint8_t {
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    const unsigned long max = mask >> shift;
    return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
  };
  auto* image = const_cast<XImage*>(&img);
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) {
      const unsigned long p = XGetPixel(image, col, row);
      std::uint8_t* o = dst + row * stride + static_cast<std::size_t>(col) * 4;
      o[0] = channel(p, img.red_mask);
      o[1] = channel(p, img.green_mask);
      o[2] = channel(p, img.blue_mask);
      o[3] = 255;
    }
  }
}

Rect Capturer::cursorRect(const XFixesCursorImage& ci) {
  const int x0 = ci.x - ci.xhot, y0 = ci.y - ci.yhot;
  return Rect{x0, y0, x0 + ci.width, y0 + ci.height};
}

Rect Capturer::drawCursor(const Rect& r, const XFixesCursorImage* given) {
  XFreePtr<XFixesCursorImage> own;
  if (!given) {
    own.reset(XFixesGetCursorImage(dpy_));
    given = own.get();
  }
  if (!given || !given->pixels) return {};
  const XFixesCursorImage* ci = given;
  cursorSerial_ = ci->cursor_serial;
  pointerX_ = ci->x;
  pointerY_ = ci->y;
  shapeSeen_ = false;
  const int left = ci->x - ci->xhot - r.x0;
  const int top = ci->y - ci->yhot - r.y0;
  const int w = r.width(), h = r.height();
  for (int cy = 0; cy < ci->height; ++cy) {
    const int y = top + cy;
    if (y < 0 || y >= h) continue;
    for (int cx = 0; cx < ci->width; ++cx) {
      const int x = left + cx;
      if (x < 0 || x >= w) continue;
      // Premultiplied ARGB in the low 32 bits of an unsigned long.
      const auto argb = static_cast<std::uint32_t>(ci->pixels[cy * ci->width + cx]);
      const unsigned a = argb >> 24;
      if (a == 0) continue;
      std::uint8_t* o = pix_ + (static_cast<std::size_t>(y) * w + x) * 4;
      const unsigned inv = 255 - a;
      unsigned sr = (argb >> 16) & 0xFF, sg = (argb >> 8) & 0xFF, sb = argb & 0xFF;
      if (bgrx_) std::swap(sr, sb);
      o[0] = static_cast<std::uint8_t>(std::min(255u, sr + (o[0] * inv + 127) / 255));
      o[1] = static_cast<std::uint8_t>(std::min(255u, sg + (o[1] * inv + 127) / 255));
      o[2] = static_cast<std::uint8_t>(std::min(255u, sb + (o[2] * inv + 127) / 255));
    }
  }
  return cursorRect(*ci).intersect(r);
}

void Capturer::addDirty(const Rect& r) {
  if (r.empty()) return;
  if (dirty_.size() >= kMaxPendingRects) {
    Rect all = r;
    for (const Rect& p : dirty_) all = all.unite(p);
    dirty_.assign(1, all);
    return;
  }
  dirty_.push_back(r);
}

void Capturer::readEvents() {
  XEvent ev;
  while (XCheckTypedWindowEvent(dpy_, root_, ConfigureNotify, &ev)) {
    desk_ = {0, 0, ev.xconfigure.width, ev.xconfigure.height};
  }
  while (XCheckTypedEvent(dpy_, damageEvent_, &ev)) damageSeen_ = true;
  while (cursorEvent_ >= 0 && XCheckTypedEvent(dpy_, cursorEvent_, &ev)) shapeSeen_ = true;
}

void Capturer::fetchDamage() {
  // The events already here go first: the server reports the region's change from empty to
  // drawn once, so an event of a drawing made after the subtraction must stay in the queue for
  // pending() to see.
  readEvents();
  damageSeen_ = false;
  XDamageSubtract(dpy_, damage_, None, region_);
  int n = 0;
  XRectangle bounds{};
  XFreePtr<XRectangle> rects(XFixesFetchRegionAndBounds(dpy_, region_, &n, &bounds));
  auto rect = [](const XRectangle& x) { return Rect{x.x, x.y, x.x + x.width, x.y + x.height}; };
  if (n > static_cast<int>(kMaxPendingRects)) {
    addDirty(rect(bounds));
  } else {
    for (int i = 0; rects && i < n; ++i) addDirty(rect(rects.get()[i]));
  }
}

std::optional<bool> Capturer::pending() {
  if (!damage_ || !haveBase_) return std::nullopt;
  // Only events: read what the connection has, without waiting for the server.
  XEventsQueued(dpy_, QueuedAfterReading);
  readEvents();
  if (damageSeen_) fetchDamage();
  for (const Rect& d : dirty_) {
    if (!d.intersect(lastArea_).empty()) return true;
  }
  if (!opt_.drawCursor || !fixes_) return false;
  if (shapeSeen_) return true;
  Window rootRet = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(dpy_, root_, &rootRet, &child, &x, &y, &wx, &wy, &mask)) return true;
  return x != pointerX_ || y != pointerY_;
}

std::optional<std::vector<Rect>> Capturer::lastChanges() const {
  return last_;
}

std::vector<Monitor> Capturer::monitors() {
  std::vector<Monitor> found;
  if (randr15_) {
    int n = 0;
    XRRMonitorInfo* list = XRRGetMonitors(dpy_, root_, True, &n);
    for (int i = 0; list && i < n; ++i) {
      const XRRMonitorInfo& m = list[i];
      if (m.width <= 0 || m.height <= 0) continue;
      found.push_back({m.x, m.y, m.width, m.height, m.primary != 0});
    }
    if (list) XRRFreeMonitors(list);
  }
  // X may have no primary output set; the engine relies on exactly one primary, listed first:
  // take the monitor holding the desktop origin, else the first in the usual order.
  if (!found.empty() &&
      std::none_of(found.begin(), found.end(), [](auto& m) { return m.primary; })) {
    sortMonitors(found);
    auto at0 = std::find_if(found.begin(), found.end(),
                            [](const Monitor& m) { return m.rect().contains(0, 0); });
    (at0 != found.end() ? *at0 : found.front()).primary = true;
  }
  desk_ = {};  // asked afresh with the monitors, whatever the events said
  const Rect d = desktop();
  return monitorsOrPrimary(std::move(found), d.width(), d.height());
}

}  // namespace tolvo::platform::x11
