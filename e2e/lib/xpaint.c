/* Paints known pictures straight onto the root window of $DISPLAY, for tests that check what
 * the technician's page shows. Commands follow each other on the command line:
 *   rect X Y W H RRGGBB     a flat rectangle
 *   noise X Y W H SEED      a photo-like area: a gradient with per-pixel noise (see noisePixel;
 *                           e2e/lib/xpaint.mjs computes the same values)
 *   warp X Y                moves the pointer there (keeps the drawn cursor out of the way)
 * Nothing repaints the root afterwards (no window manager, no other clients), so the picture
 * stays until the next command. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

/* One pixel of the noise area at (x, y) relative to its corner, as 0xRRGGBB. */
static unsigned long noisePixel(unsigned x, unsigned y, unsigned w, unsigned h, unsigned seed) {
  uint32_t k = (uint32_t)x * 2654435761u ^ (uint32_t)y * 2246822519u ^ (uint32_t)seed * 3266489917u;
  k ^= k >> 15;
  k *= 2246822519u;
  k ^= k >> 13;
  const int nr = (int)(k & 31) - 16, ng = (int)((k >> 8) & 31) - 16, nb = (int)((k >> 16) & 31) - 16;
  const int r = clamp255((int)(x * 255 / (w > 1 ? w - 1 : 1)) + nr);
  const int g = clamp255((int)(y * 255 / (h > 1 ? h - 1 : 1)) + ng);
  const int b = clamp255(128 + nb);
  return ((unsigned long)r << 16) | ((unsigned long)g << 8) | (unsigned long)b;
}

static int need(int argc, int i, int n) {
  if (i + n >= argc) {
    fprintf(stderr, "xpaint: faltan argumentos\n");
    exit(2);
  }
  return 1;
}

int main(int argc, char **argv) {
  Display *d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "xpaint: no se pudo abrir la pantalla\n");
    return 1;
  }
  const int s = DefaultScreen(d);
  const Window root = RootWindow(d, s);
  if (DefaultDepth(d, s) != 24) {
    fprintf(stderr, "xpaint: hace falta una pantalla de 24 bits\n");
    return 1;
  }
  GC gc = XCreateGC(d, root, 0, NULL);
  for (int i = 1; i < argc;) {
    const char *op = argv[i];
    if (!strcmp(op, "rect") && need(argc, i, 5)) {
      XSetForeground(d, gc, strtoul(argv[i + 5], NULL, 16));
      XFillRectangle(d, root, gc, atoi(argv[i + 1]), atoi(argv[i + 2]), (unsigned)atoi(argv[i + 3]),
                     (unsigned)atoi(argv[i + 4]));
      i += 6;
    } else if (!strcmp(op, "noise") && need(argc, i, 5)) {
      const int x0 = atoi(argv[i + 1]), y0 = atoi(argv[i + 2]);
      const unsigned w = (unsigned)atoi(argv[i + 3]), h = (unsigned)atoi(argv[i + 4]);
      const unsigned seed = (unsigned)strtoul(argv[i + 5], NULL, 10);
      char *buf = malloc((size_t)w * h * 4);
      XImage *img = XCreateImage(d, DefaultVisual(d, s), 24, ZPixmap, 0, buf, w, h, 32, 0);
      for (unsigned y = 0; y < h; ++y) {
        for (unsigned x = 0; x < w; ++x) XPutPixel(img, (int)x, (int)y, noisePixel(x, y, w, h, seed));
      }
      XPutImage(d, root, gc, img, 0, 0, x0, y0, w, h);
      XDestroyImage(img); /* frees buf */
      i += 6;
    } else if (!strcmp(op, "warp") && need(argc, i, 2)) {
      XWarpPointer(d, None, root, 0, 0, 0, 0, atoi(argv[i + 1]), atoi(argv[i + 2]));
      i += 3;
    } else {
      fprintf(stderr, "xpaint: orden desconocida: %s\n", op);
      return 2;
    }
  }
  XSync(d, False);
  XFreeGC(d, gc);
  XCloseDisplay(d);
  return 0;
}
