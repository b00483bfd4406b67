/* Scripted, repeatable X11 workloads for comparing screen-sharing systems on one display.
 * Usage: workload MODE [seconds]   MODE = typing | scroll | drag | slideshow | idle | marker
 * Every mode is driven by a fixed frame clock and a fixed seed, so two runs paint the same
 * pixels in the same order. "marker" paints a white square at the top-left corner on each
 * key press or button press and clears it on release, so a viewer can time input-to-photon. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { W = 1920, H = 1080 };

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static unsigned rng = 12345u;
static unsigned nextRand(void) { rng = rng * 1103515245u + 12345u; return rng >> 8; }

int main(int argc, char **argv) {
  if (argc < 2) { fprintf(stderr, "usage: %s typing|scroll|drag|slideshow|idle|marker [seconds]\n", argv[0]); return 2; }
  const char *mode = argv[1];
  double seconds = argc > 2 ? atof(argv[2]) : 30.0;
  Display *d = XOpenDisplay(NULL);
  if (!d) { fprintf(stderr, "workload: cannot open display\n"); return 1; }
  int s = DefaultScreen(d);
  Window root = RootWindow(d, s);
  int full = !strcmp(mode, "slideshow") || !strcmp(mode, "idle") || !strcmp(mode, "marker") ||
             !strcmp(mode, "scroll") || !strcmp(mode, "typing");
  int ww = full ? W : 640, wh = full ? H : 480;
  XSetWindowAttributes a = {0};
  a.override_redirect = True;
  a.background_pixel = BlackPixel(d, s);
  a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | ExposureMask;
  Window w = XCreateWindow(d, root, 0, 0, ww, wh, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XMapRaised(d, w);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  GC gc = XCreateGC(d, w, 0, NULL);
  XImage *img = NULL;
  if (!strcmp(mode, "slideshow")) {
    char *buf = malloc((size_t)W * H * 4);
    img = XCreateImage(d, DefaultVisual(d, s), DefaultDepth(d, s), ZPixmap, 0, buf, W, H, 32, 0);
  }
  XSync(d, False);
  double start = now(), frame = 1.0 / 30.0;
  long tick = 0;
  char text[128];
  int col = 0, row = 0;
  while (now() - start < seconds) {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (!strcmp(mode, "marker")) {
        int down = ev.type == KeyPress || ev.type == ButtonPress;
        int up = ev.type == KeyRelease || ev.type == ButtonRelease;
        if (down || up) {
          XSetForeground(d, gc, down ? WhitePixel(d, s) : BlackPixel(d, s));
          XFillRectangle(d, w, gc, 0, 0, 64, 64);
          XFlush(d);
        }
      }
    }
    if (!strcmp(mode, "typing") && tick % 3 == 0) {
      /* about ten characters a second, like a fast typist, on a terminal-like grid */
      XSetForeground(d, gc, 0x33ff33);
      char c = (char)('a' + nextRand() % 26);
      XDrawString(d, w, gc, 10 + col * 9, 20 + row * 16, &c, 1);
      if (++col >= 200) { col = 0; if (++row >= 64) { row = 0; XClearWindow(d, w); } }
    } else if (!strcmp(mode, "scroll")) {
      /* a long page moving up 8 pixels a frame: copy the area up, paint the new line */
      XCopyArea(d, w, w, gc, 0, 8, W, H - 8, 0, 0);
      XSetForeground(d, gc, WhitePixel(d, s));
      XFillRectangle(d, w, gc, 0, H - 8, W, 8);
      if (tick % 2 == 0) {
        XSetForeground(d, gc, BlackPixel(d, s));
        snprintf(text, sizeof text, "Linea %ld del documento largo: texto de ejemplo para desplazar la pagina", tick / 2);
        XDrawString(d, w, gc, 10, H - 1, text, (int)strlen(text));
      }
    } else if (!strcmp(mode, "drag")) {
      /* the window goes back and forth across the screen, 1.5 s per crossing */
      long p = tick % 90, x = p < 45 ? p * (W - ww) / 45 : (90 - p) * (W - ww) / 45;
      XMoveWindow(d, w, (int)x, (H - wh) / 2);
      XSetForeground(d, gc, 0x3366cc);
      XFillRectangle(d, w, gc, 0, 0, ww, 30);
      XSetForeground(d, gc, 0xeeeeee);
      XFillRectangle(d, w, gc, 0, 30, ww, wh - 30);
    } else if (!strcmp(mode, "slideshow") && tick % 60 == 0) {
      /* a new generated "photo" every two seconds: smooth gradients plus noise, like a JPEG source */
      unsigned seed = (unsigned)(tick / 60) * 2654435761u;
      unsigned *px = (unsigned *)img->data;
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
          rng = rng * 1103515245u + 12345u;
          unsigned n = (rng >> 24) & 15;
          unsigned r = ((x + seed) % 256 + n) & 255, g = ((y + (seed >> 8)) % 256 + n) & 255,
                   b = (((x + y) / 2 + (seed >> 16)) % 256) & 255;
          px[y * W + x] = r << 16 | g << 8 | b;
        }
      XPutImage(d, w, gc, img, 0, 0, 0, 0, W, H);
    }
    XFlush(d);
    tick++;
    double next = start + tick * frame, t = now();
    if (next > t) usleep((useconds_t)((next - t) * 1e6));
  }
  XCloseDisplay(d);
  return 0;
}
