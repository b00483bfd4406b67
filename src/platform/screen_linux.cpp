#include <sys/ipc.h>
#include <sys/shm.h>
#include "platform/x11_include.h"

#include <algorithm>
#include <cstring>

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
}  // namespace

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
  int ev = 0, err = 0;
  fixes_ = XFixesQueryExtension(dpy_, &ev, &err);
  if (fixes_) {
    int fmaj = 0, fmin = 0;
    XFixesQueryVersion(dpy_, &fmaj, &fmin);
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
  shm_.reset();
  if (damage_) XDamageDestroy(dpy_, damage_);
  if (region_) XFixesDestroyRegion(dpy_, region_);
}

Rect Capturer::desktop() {
  Window root = 0;
  int x = 0, y = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  if (!XGetGeometry(dpy_, root_, &root, &x, &y, &w, &h, &border, &depth)) return {};
  return {0, 0, static_cast<int>(w), static_cast<int>(h)};
}

base::Status Capturer::makeShm(int w, int h) {
  shm_.reset();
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
  shm_ = std::move(s);
  return base::ok();
}

base::Result<const XImage*> Capturer::grabShm(const Rect& r) {
  const int w = r.width(), h = r.height();
  if (shmOk_ && (!shm_ || w != w_ || h != h_)) {
    if (auto st = makeShm(w, h); !st) {
      // A server on another machine, or no shared memory for us: GetImage from now on.
      shmOk_ = false;
      shm_.reset();
    }
  }
  if (!shmOk_) return nullptr;
  ErrorTrap trap(dpy_);
  if (!XShmGetImage(dpy_, root_, shm_->img, r.x0, r.y0, AllPlanes) || trap.seen()) {
    return base::fail(temporary(base::Error("XShmGetImage falló")));
  }
  return shm_->img;
}

base::Result<Image> Capturer::capture(const Rect& area) {
  const Rect desk = desktop();
  // No size at all means the server did not answer (it went away or is being reconfigured).
  if (desk.empty()) return base::fail(temporary(base::Error("XGetGeometry falló")));
  const Rect r = area.intersect(desk);
  if (r.empty()) return base::fail(kInvalidArea);
  const int w = r.width(), h = r.height();
  const bool rebuilt = w != w_ || h != h_;

  auto shared = grabShm(r);
  if (!shared) return std::unexpected(shared.error());
  const XImage* img = *shared;
  ImagePtr plain;  // the GetImage path allocates its image per call
  if (!img) {
    ErrorTrap trap(dpy_);
    plain.reset(XGetImage(dpy_, root_, r.x0, r.y0, w, h, AllPlanes, ZPixmap));
    if (!plain || trap.seen()) return base::fail(temporary(base::Error("XGetImage falló")));
    img = plain.get();
  }
  // Through MIT-SHM the pixels are converted where the server put them: the segment is ours
  // until the next grab, which rewrites all of it. Most of a capture's time is the frame
  // crossing from the server's core to ours; a second frame-sized buffer only adds to that.
  const std::size_t bytes = static_cast<std::size_t>(w) * h * 4;
  std::uint8_t* out = nullptr;
  if (shm_ && img == shm_->img && packedBgrx(*img, w)) {
    out = reinterpret_cast<std::uint8_t*>(img->data);
    conv_.convert(out, out, static_cast<std::size_t>(w) * h);
    if (!rgba_.empty()) rgba_ = {};
  } else {
    if (rgba_.size() != bytes) rgba_.assign(bytes, 0);
    convert(*img, w, h);
    out = rgba_.data();
  }
  w_ = w;
  h_ = h;
  if (opt_.drawCursor && fixes_) drawCursor(r, out);
  if (damage_) noteDamage(rebuilt || r != lastArea_);
  lastArea_ = r;
  return Image{w, h, std::span<const std::uint8_t>(out, bytes)};
}

void Capturer::convert(const XImage& img, int w, int h) {
  std::uint8_t* dst = rgba_.data();
  const bool bgrx = img.bits_per_pixel == 32 && img.byte_order == LSBFirst &&
                    img.red_mask == 0xFF0000 && img.green_mask == 0xFF00 && img.blue_mask == 0xFF;
  if (bgrx) {
    const auto* src = reinterpret_cast<const std::uint8_t*>(img.data);
    if (img.bytes_per_line == w * 4) {
      conv_.convert(src, dst, static_cast<std::size_t>(w) * h);
    } else {
      for (int y = 0; y < h; ++y) {
        bgrxToRgba(src + static_cast<std::size_t>(y) * img.bytes_per_line,
                   dst + static_cast<std::size_t>(y) * w * 4, w);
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
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      std::uint8_t* o = dst + (static_cast<std::size_t>(y) * w + x) * 4;
      o[0] = channel(p, img.red_mask);
      o[1] = channel(p, img.green_mask);
      o[2] = channel(p, img.blue_mask);
      o[3] = 255;
    }
  }
}

void Capturer::drawCursor(const Rect& r, std::uint8_t* pix) {
  XFreePtr<XFixesCursorImage> ci(XFixesGetCursorImage(dpy_));
  if (!ci || !ci->pixels) return;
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
      std::uint8_t* o = pix + (static_cast<std::size_t>(y) * w + x) * 4;
      const unsigned inv = 255 - a;
      const unsigned sr = (argb >> 16) & 0xFF, sg = (argb >> 8) & 0xFF, sb = argb & 0xFF;
      o[0] = static_cast<std::uint8_t>(std::min(255u, sr + (o[0] * inv + 127) / 255));
      o[1] = static_cast<std::uint8_t>(std::min(255u, sg + (o[1] * inv + 127) / 255));
      o[2] = static_cast<std::uint8_t>(std::min(255u, sb + (o[2] * inv + 127) / 255));
    }
  }
}

// Damage is fetched right after each grab. A drawing that lands between grab N-1 and fetch N-1
// is counted in interval N-1 but first shows in image N, so the hint for image N is the union
// of intervals N-1 and N: that covers everything drawn between the two grabs.
void Capturer::noteDamage(bool fresh) {
  XDamageSubtract(dpy_, damage_, None, region_);
  int n = 0;
  XRectangle bounds{};
  XFreePtr<XRectangle> rects(XFixesFetchRegionAndBounds(dpy_, region_, &n, &bounds));
  XEvent ev;
  while (XCheckTypedEvent(dpy_, damageEvent_, &ev)) {
  }
  auto rect = [](const XRectangle& x) { return Rect{x.x, x.y, x.x + x.width, x.y + x.height}; };

  if (fresh || !haveInterval_) {
    last_.reset();
  } else {
    if (!last_) last_.emplace();
    last_->assign(interval_.begin(), interval_.end());
  }
  interval_.clear();
  if (n > static_cast<int>(kMaxPendingRects)) {
    interval_.push_back(rect(bounds));
  } else {
    for (int i = 0; rects && i < n; ++i) interval_.push_back(rect(rects.get()[i]));
  }
  haveInterval_ = true;
  if (last_) {
    last_->insert(last_->end(), interval_.begin(), interval_.end());
    if (last_->size() > kMaxPendingRects) {
      Rect all;
      for (const Rect& p : *last_) all = all.unite(p);
      last_->assign(1, all);
    }
  }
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
  const Rect d = desktop();
  return monitorsOrPrimary(std::move(found), d.width(), d.height());
}

}  // namespace tolvo::platform::x11
