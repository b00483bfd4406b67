/* The X root window's wallpaper for the plain-desktop test, as wallpaper programs leave it:
 *   set RRGGBB   a pixmap of that colour kept after this program ends, shown as the root's
 *                background and announced in _XROOTPMAP_ID and ESETROOT_PMAP_ID
 *   pixel X Y    prints the root's pixel there as rrggbb
 *   pmap         prints _XROOTPMAP_ID in decimal (0 when none) */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned long rootPixmap(Display* d) {
  Atom type;
  int format;
  unsigned long n, after, out = 0;
  unsigned char* data = NULL;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_XROOTPMAP_ID", False), 0, 1,
                         False, XA_PIXMAP, &type, &format, &n, &after, &data) == Success &&
      data && n == 1)
    out = *(unsigned long*)data;
  if (data) XFree(data);
  return out;
}

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "no display\n");
    return 1;
  }
  Window root = DefaultRootWindow(d);
  int s = DefaultScreen(d);
  if (argc == 3 && !strcmp(argv[1], "set")) {
    unsigned w = DisplayWidth(d, s), h = DisplayHeight(d, s);
    Pixmap pm = XCreatePixmap(d, root, w, h, DefaultDepth(d, s));
    GC gc = XCreateGC(d, pm, 0, NULL);
    XSetForeground(d, gc, strtoul(argv[2], NULL, 16));
    XFillRectangle(d, pm, gc, 0, 0, w, h);
    XFreeGC(d, gc);
    XSetCloseDownMode(d, RetainPermanent);
    XSetWindowBackgroundPixmap(d, root, pm);
    XClearWindow(d, root);
    const char* names[] = {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"};
    for (int i = 0; i < 2; i++)
      XChangeProperty(d, root, XInternAtom(d, names[i], False), XA_PIXMAP, 32, PropModeReplace,
                      (unsigned char*)&pm, 1);
    printf("%lu\n", pm);
  } else if (argc == 4 && !strcmp(argv[1], "pixel")) {
    XImage* img = XGetImage(d, root, atoi(argv[2]), atoi(argv[3]), 1, 1, AllPlanes, ZPixmap);
    if (!img) return 1;
    printf("%06lx\n", XGetPixel(img, 0, 0) & 0xFFFFFF);
    XDestroyImage(img);
  } else if (argc == 2 && !strcmp(argv[1], "pmap")) {
    printf("%lu\n", rootPixmap(d));
  } else {
    fprintf(stderr, "usage: xroot set RRGGBB | pixel X Y | pmap\n");
    return 2;
  }
  XCloseDisplay(d);
  return 0;
}
