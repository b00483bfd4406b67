// The wallpaper on the X root window, for a session without a desktop that keeps its own: the
// root's background pixmap, announced in _XROOTPMAP_ID for programs that draw over it, and kept
// by the server after this short process ends.
#include "platform/x11_handle.h"

#include <X11/Xatom.h>

#include <cstdlib>
#include <fstream>

#include "wallpaper/desktop_linux.h"
#include "wallpaper/wallpaper.h"

namespace tolvo::wallpaper {

namespace fs = std::filesystem;
namespace x11 = platform::x11;

namespace {

using Conn = std::unique_ptr<x11::Connection>;

base::Result<Conn> openDisplay() {
  auto c = x11::Connection::open("");
  if (!c) return base::fail("no se pudo abrir la pantalla", c.error());
  return std::move(*c);
}

unsigned long rootPixmap(Display* dpy, Atom prop) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long out = 0;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), prop, 0, 1, False, AnyPropertyType, &type,
                         &format, &n, &after, &data) == Success &&
      data && type == XA_PIXMAP && format == 32 && n == 1) {
    out = *reinterpret_cast<unsigned long*>(data);
  }
  if (data) XFree(data);
  return out;
}

void announce(Display* dpy, Pixmap pm) {
  Window root = DefaultRootWindow(dpy);
  for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
    Atom a = XInternAtom(dpy, name, False);
    if (pm == None) {
      XDeleteProperty(dpy, root, a);
    } else {
      XChangeProperty(dpy, root, a, XA_PIXMAP, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&pm), 1);
    }
  }
}

// A pixmap of the root's depth that still exists (one left by a wallpaper program that ended).
bool livePixmap(Display* dpy, unsigned long id) {
  if (id == 0) return false;
  x11::ErrorTrap trap(dpy);
  Window r = 0;
  int x = 0, y = 0;
  unsigned w = 0, h = 0, b = 0, depth = 0;
  int ok = XGetGeometry(dpy, id, &r, &x, &y, &w, &h, &b, &depth);
  return ok && !trap.failed() && int(depth) == DefaultDepth(dpy, DefaultScreen(dpy));
}

// One channel of a TrueColor visual from 8 bits.
unsigned long channel(unsigned v, unsigned long mask) {
  if (!mask) return 0;
  int shift = 0, bits = 0;
  while (!((mask >> shift) & 1)) ++shift;
  while ((mask >> (shift + bits)) & 1) ++bits;
  unsigned long scaled = bits >= 8 ? (unsigned long)v << (bits - 8) : v >> (8 - bits);
  return (scaled << shift) & mask;
}

base::Result<unsigned long> makePixmap(Display* dpy, const Picture& pic, std::uint32_t color) {
  const int scr = DefaultScreen(dpy);
  const int W = DisplayWidth(dpy, scr), H = DisplayHeight(dpy, scr);
  const int depth = DefaultDepth(dpy, scr);
  Visual* vis = DefaultVisual(dpy, scr);
  if (vis->c_class != TrueColor) return base::fail("la pantalla no es de color verdadero");
  auto px = [&](unsigned r, unsigned g, unsigned b) {
    return channel(r, vis->red_mask) | channel(g, vis->green_mask) | channel(b, vis->blue_mask);
  };
  x11::ErrorTrap trap(dpy);
  XImage* img =
      XCreateImage(dpy, vis, unsigned(depth), ZPixmap, 0, nullptr, unsigned(W), unsigned(H), 32, 0);
  if (!img) return base::fail("sin memoria para el fondo");
  x11::ImagePtr own(img);
  img->data = static_cast<char*>(std::malloc(std::size_t(img->bytes_per_line) * H));
  if (!img->data) return base::fail("sin memoria para el fondo");
  const unsigned long bg = px(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      unsigned long v = bg;
      if (x < pic.width && y < pic.height) {
        const std::uint8_t* p = &pic.rgba[(std::size_t(y) * pic.width + x) * 4];
        v = px(p[0], p[1], p[2]);
      }
      XPutPixel(img, x, y, v);
    }
  }
  Pixmap pm = XCreatePixmap(dpy, DefaultRootWindow(dpy), unsigned(W), unsigned(H), unsigned(depth));
  GC gc = XCreateGC(dpy, pm, 0, nullptr);
  XPutImage(dpy, pm, gc, img, 0, 0, 0, 0, unsigned(W), unsigned(H));
  XFreeGC(dpy, gc);
  if (trap.failed()) return base::fail("no se pudo dibujar el fondo");
  return pm;
}

class RootDesktop final : public Desktop {
 public:
  Saved current() override {
    Saved out;
    out.desktop = "x11";
    auto c = openDisplay();
    if (!c) return out;
    Display* dpy = (*c)->get();
    unsigned long pm = rootPixmap(dpy, XInternAtom(dpy, "_XROOTPMAP_ID", False));
    out.settings["pixmap"] = std::to_string(pm);
    return out;
  }

  Size screen() override { return rootSize(); }

  base::Status apply(const Saved& saved, std::uint32_t color, const fs::path& picture) override {
    Picture pic;
    if (!picture.empty()) {
      std::ifstream in(picture, std::ios::binary);
      std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
      if (auto p = decodePNG(bytes)) pic = std::move(*p);
    }
    auto c = openDisplay();
    if (!c) return base::fail(c.error());
    Display* dpy = (*c)->get();
    const unsigned long old = savedPixmap(saved);
    const unsigned long shown = keptPixmap(dpy);
    auto pm = makePixmap(dpy, pic, color);
    if (!pm) return base::fail(pm.error());
    // The pixmap must outlive this short process: the server keeps it until it is killed.
    XSetCloseDownMode(dpy, RetainPermanent);
    XSetWindowBackgroundPixmap(dpy, DefaultRootWindow(dpy), *pm);
    XClearWindow(dpy, DefaultRootWindow(dpy));
    announce(dpy, *pm);
    // A plain picture of an earlier call is no longer needed; the user's is kept for later.
    if (shown != 0 && shown != old) freeRetained(dpy, shown);
    XSync(dpy, False);
    return base::ok();
  }

  base::Status restore(const Saved& saved) override {
    auto c = openDisplay();
    if (!c) return base::fail(c.error());
    Display* dpy = (*c)->get();
    const unsigned long old = savedPixmap(saved);
    const unsigned long shown = keptPixmap(dpy);
    Window root = DefaultRootWindow(dpy);
    if (livePixmap(dpy, old)) {
      XSetWindowBackgroundPixmap(dpy, root, old);
      announce(dpy, old);
    } else {
      // No picture to give back: the server's own background.
      XSetWindowBackgroundPixmap(dpy, root, None);
      announce(dpy, None);
    }
    XClearWindow(dpy, root);
    if (shown != 0 && shown != old) freeRetained(dpy, shown);
    XSync(dpy, False);
    return base::ok();
  }

 private:
  static unsigned long savedPixmap(const Saved& saved) {
    auto it = saved.settings.find("pixmap");
    if (it == saved.settings.end()) return 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(it->second.c_str(), &end, 10);
    return end && *end == '\0' ? v : 0;
  }
  // The pixmap shown now when a program that has ended keeps it (0 otherwise). As wallpaper
  // setters agree, that is one announced in ESETROOT_PMAP_ID too; any other may belong to a
  // desktop program still running, which freeing it would end.
  static unsigned long keptPixmap(Display* dpy) {
    const unsigned long shown = rootPixmap(dpy, XInternAtom(dpy, "_XROOTPMAP_ID", False));
    return rootPixmap(dpy, XInternAtom(dpy, "ESETROOT_PMAP_ID", False)) == shown ? shown : 0;
  }
  // Frees what the retained client that made `pm` left behind.
  static void freeRetained(Display* dpy, unsigned long pm) {
    x11::ErrorTrap trap(dpy);
    XKillClient(dpy, pm);
    (void)trap.failed();
  }
};

}  // namespace

Size rootSize() {
  auto c = openDisplay();
  if (!c) return {};
  Display* dpy = (*c)->get();
  return {DisplayWidth(dpy, DefaultScreen(dpy)), DisplayHeight(dpy, DefaultScreen(dpy))};
}

std::unique_ptr<Desktop> rootDesktop() {
  return std::make_unique<RootDesktop>();
}

}  // namespace tolvo::wallpaper
