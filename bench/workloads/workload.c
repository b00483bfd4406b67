/* Scripted, repeatable X11 workloads for comparing screen-sharing systems on one X display of any
 * size of at least 1024x768 (the comparison uses 1920x1080 and 3840x2160); full-screen modes fill
 * the whole display.
 *
 *   workload MODE [seconds]     MODE = typing | scroll | drag | slideshow | idle | marker
 *
 *   typing     20 characters a second in an 80x30 terminal-like window
 *   scroll     a full-screen text page moving up 4 px every 33 ms
 *   drag       a 480x320 panel moving 8 px every 16 ms, back and forth across the screen
 *   slideshow  30 full-screen photo-like pictures a second (six made at start, shown in turn;
 *              consecutive pictures differ in every pixel)
 *   idle       one static desktop picture, then nothing
 *   marker     a black screen; a 64x64 square at the top-left corner toggles black/white on
 *              every key or button press (input-to-photon timing)
 *
 *   workload dump DIR   writes the pictures of idle and slideshow as binary PPM files
 *              (idle.ppm, photo0.ppm ... photo5.ppm), made the same way on the display given,
 *              for comparing what a viewer shows with what was painted. On the display, photo k
 *              is the one shown with frame counter c when (c - 1) mod 6 = k.
 *
 * Every mode first puts the pointer at the bottom-left corner, where nothing is painted.
 *
 * Every change of the picture also paints a new frame code in the top-right corner: a 64x32
 * block of four rows of eight 8x8 black/white squares, inside one 64x64 tile of the agent's grid.
 * Read row by row, squares 0-15 (rows 0-1) are the bits 0-15 of the code and squares 16-31 (rows
 * 2-3) are the same bits inverted and in reverse order. The code is a 12-bit counter with a CRC-4
 * over it in the top 4 bits. The inverted, reversed copy and the CRC let a reader reject a code
 * that is half old, half new. TOLVO_WORKLOAD_NO_CODE=1 leaves the code out (to see what it costs
 * on the wire).
 *
 * Everything runs on a fixed clock and a fixed seed, so two runs paint the same pixels in the
 * same order. "ready" goes to standard output once the first picture is up; the number of
 * pictures painted goes to standard error at the end. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <math.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { CODE_W = 64, CODE_H = 32, PHOTOS = 6 };
/* The display's size, taken once it is open. */
static int W = 1920, H = 1080;

static volatile sig_atomic_t stopping = 0;
static void onSignal(int sig) { (void)sig; stopping = 1; }

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static unsigned rng = 12345u;
static unsigned nextRand(void) {
  rng = rng * 1103515245u + 12345u;
  return rng >> 8;
}

/* CRC-4 (x^4 + x + 1) over the 12 counter bits, most significant first. */
static unsigned crc4(unsigned v) {
  unsigned crc = 0;
  for (int i = 11; i >= 0; i--) {
    unsigned bit = ((v >> i) & 1u) ^ ((crc >> 3) & 1u);
    crc = (crc << 1) & 15u;
    if (bit) crc ^= 3u;
  }
  return crc;
}

typedef struct {
  Display *d;
  int s;
  Window win;
  GC gc;
  unsigned counter;
} Code;

static void paintCode(Code *c) {
  c->counter = (c->counter + 1) & 0xfffu;
  if (!c->win) return;
  unsigned code = c->counter | crc4(c->counter) << 12;
  for (int j = 0; j < 32; j++) {
    int on = j < 16 ? (code >> j) & 1u : !((code >> (31 - j)) & 1u);
    XSetForeground(c->d, c->gc, on ? WhitePixel(c->d, c->s) : BlackPixel(c->d, c->s));
    XFillRectangle(c->d, c->win, c->gc, (j % 8) * 8, (j / 8) * 8, 8, 8);
  }
}

static Window makeWindow(Display *d, int s, int x, int y, int w, int h, unsigned long bg, long events) {
  XSetWindowAttributes a = {0};
  a.override_redirect = True;
  a.background_pixel = bg;
  a.event_mask = events;
  Window win = XCreateWindow(d, RootWindow(d, s), x, y, (unsigned)w, (unsigned)h, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XMapRaised(d, win);
  return win;
}

static unsigned rgb(double r, double g, double b) {
  int R = r < 0 ? 0 : r > 255 ? 255 : (int)r, G = g < 0 ? 0 : g > 255 ? 255 : (int)g,
      B = b < 0 ? 0 : b > 255 ? 255 : (int)b;
  return (unsigned)(R << 16 | G << 8 | B);
}

/* A photo-like picture: smooth colour fields (sums of slow waves), a few shaded round objects
 * and film grain. The grain differs from picture to picture, so no two are alike anywhere. */
static void makePhoto(unsigned *px, int k) {
  double fx[3], fy[3], ph[3];
  for (int c = 0; c < 3; c++) {
    fx[c] = 0.002 + (nextRand() % 1000) / 1000.0 * 0.006;
    fy[c] = 0.002 + (nextRand() % 1000) / 1000.0 * 0.006;
    ph[c] = (nextRand() % 6283) / 1000.0;
  }
  double *colX[3], *colY[3];
  for (int c = 0; c < 3; c++) colX[c] = malloc(sizeof(double) * (size_t)W), colY[c] = malloc(sizeof(double) * (size_t)H);
  for (int c = 0; c < 3; c++) {
    for (int x = 0; x < W; x++) colX[c][x] = 60 * sin(x * fx[c] + ph[c]) + 25 * sin(x * fx[c] * 5.3 + k);
    for (int y = 0; y < H; y++) colY[c][y] = 50 * sin(y * fy[c] + ph[c] * 1.7) + 20 * sin(y * fy[c] * 4.1 - k);
  }
  double base[3] = {90 + nextRand() % 80, 80 + nextRand() % 80, 70 + nextRand() % 80};
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) {
      int n = (int)(nextRand() % 17) - 8;
      px[y * W + x] = rgb(base[0] + colX[0][x] + colY[0][y] + n, base[1] + colX[1][x] + colY[1][y] + n,
                          base[2] + colX[2][x] + colY[2][y] + n);
    }
  for (int o = 0; o < 9; o++) {
    int cx = (int)(nextRand() % W), cy = (int)(nextRand() % H), r = 60 + (int)(nextRand() % 220);
    double cr = nextRand() % 256, cg = nextRand() % 256, cb = nextRand() % 256;
    for (int y = cy - r; y <= cy + r; y++) {
      if (y < 0 || y >= H) continue;
      for (int x = cx - r; x <= cx + r; x++) {
        if (x < 0 || x >= W) continue;
        double dx = x - cx, dy = y - cy, q = (dx * dx + dy * dy) / ((double)r * r);
        if (q > 1) continue;
        double shade = 1.2 - 0.7 * q - 0.3 * (dx + dy) / (2.0 * r);
        int n = (int)(nextRand() % 13) - 6;
        px[y * W + x] = rgb(cr * shade + n, cg * shade + n, cb * shade + n);
      }
    }
  }
  for (int c = 0; c < 3; c++) free(colX[c]), free(colY[c]);
}

/* A few still windows with text, on whatever is already in `dst`. */
static void drawIdleWindows(Display *d, Drawable dst, GC gc) {
  for (int k = 0; k < 3; k++) {
    int x = 200 + k * 450, y = 150 + k * 120;
    XSetForeground(d, gc, 0x3366cc);
    XFillRectangle(d, dst, gc, x, y, 640, 28);
    XSetForeground(d, gc, 0xf4f4f4);
    XFillRectangle(d, dst, gc, x, y + 28, 640, 420);
    XSetForeground(d, gc, 0x202020);
    for (int l = 0; l < 24; l++) {
      char line[96];
      snprintf(line, sizeof line, "Documento %d, linea %d: texto quieto en una ventana abierta", k + 1, l + 1);
      XDrawString(d, dst, gc, x + 10, y + 50 + l * 16, line, (int)strlen(line));
    }
  }
}

/* `n` photos as server-side pixmaps, so showing one is a copy inside the server. */
static void makePhotos(Display *d, int s, Drawable like, GC gc, int n, Pixmap *out) {
  unsigned *buf = malloc((size_t)W * H * 4);
  XImage *img = XCreateImage(d, DefaultVisual(d, s), 24, ZPixmap, 0, (char *)buf, W, H, 32, 0);
  for (int k = 0; k < n; k++) {
    makePhoto(buf, k);
    out[k] = XCreatePixmap(d, like, W, H, 24);
    XPutImage(d, out[k], gc, img, 0, 0, 0, 0, W, H);
  }
  XDestroyImage(img); /* frees buf */
}

static int writePPM(Display *d, Pixmap pm, const char *dir, const char *name) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  XImage *img = XGetImage(d, pm, 0, 0, W, H, AllPlanes, ZPixmap);
  FILE *f = fopen(path, "wb");
  if (!img || !f) {
    fprintf(stderr, "workload: cannot write %s\n", path);
    return 1;
  }
  fprintf(f, "P6\n%d %d\n255\n", W, H);
  unsigned char *row = malloc((size_t)W * 3);
  for (int y = 0; y < H; y++) {
    for (int x = 0; x < W; x++) {
      unsigned long p = XGetPixel(img, x, y);
      row[x * 3] = (unsigned char)(p >> 16), row[x * 3 + 1] = (unsigned char)(p >> 8), row[x * 3 + 2] = (unsigned char)p;
    }
    fwrite(row, 3, W, f);
  }
  free(row);
  XDestroyImage(img);
  return fclose(f) != 0;
}

static int dump(Display *d, int s, const char *dir) {
  Window root = RootWindow(d, s);
  GC gc = XCreateGC(d, root, 0, NULL);
  XFontStruct *font = XLoadQueryFont(d, "fixed");
  if (font) XSetFont(d, gc, font->fid);
  Pixmap photos[PHOTOS];
  /* The same seed and order as the slideshow, then as idle (which makes photo 0 only). */
  makePhotos(d, s, root, gc, PHOTOS, photos);
  int bad = 0;
  for (int k = 0; k < PHOTOS; k++) {
    char name[32];
    snprintf(name, sizeof name, "photo%d.ppm", k);
    bad |= writePPM(d, photos[k], dir, name);
  }
  rng = 12345u;
  Pixmap still;
  makePhotos(d, s, root, gc, 1, &still);
  drawIdleWindows(d, still, gc);
  bad |= writePPM(d, still, dir, "idle.ppm");
  return bad;
}

static const char *words[] = {"el", "equipo", "remoto", "muestra", "la", "pantalla", "del", "usuario",
                              "y", "el", "tecnico", "escribe", "comandos", "en", "una", "terminal",
                              "ls", "-la", "cd", "/var/log", "grep", "error", "sudo", "systemctl",
                              "status", "red", "archivo", "configuracion", "servicio", "reinicio"};

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s typing|scroll|drag|slideshow|idle|marker [seconds]\n", argv[0]);
    return 2;
  }
  const char *mode = argv[1];
  if (!strcmp(mode, "dump")) {
    Display *d = argc > 2 ? XOpenDisplay(NULL) : NULL;
    if (!d) {
      fprintf(stderr, "usage: %s dump DIR (with a display)\n", argv[0]);
      return 2;
    }
    W = DisplayWidth(d, DefaultScreen(d)), H = DisplayHeight(d, DefaultScreen(d));
    int bad = dump(d, DefaultScreen(d), argv[2]);
    XCloseDisplay(d);
    return bad;
  }
  double seconds = argc > 2 ? atof(argv[2]) : 30.0;
  int typing = !strcmp(mode, "typing"), scroll = !strcmp(mode, "scroll"), drag = !strcmp(mode, "drag"),
      slideshow = !strcmp(mode, "slideshow"), idle = !strcmp(mode, "idle"), marker = !strcmp(mode, "marker");
  if (!(typing || scroll || drag || slideshow || idle || marker)) {
    fprintf(stderr, "workload: unknown mode %s\n", mode);
    return 2;
  }
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);
  Display *d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "workload: cannot open display\n");
    return 1;
  }
  int s = DefaultScreen(d);
  W = DisplayWidth(d, s), H = DisplayHeight(d, s);
  if (W < 1024 || H < 768 || DefaultDepth(d, s) != 24) {
    fprintf(stderr, "workload: the display must be at least 1024x768, 24 bits deep (it is %dx%dx%d)\n", W, H,
            DefaultDepth(d, s));
    return 1;
  }
  Window root = RootWindow(d, s);
  XWarpPointer(d, None, root, 0, 0, 0, 0, 4, H - 4);
  /* A plain desktop colour behind whatever the mode shows. */
  XSetWindowBackground(d, root, 0x2b4d6f);
  XClearWindow(d, root);

  long inputs = KeyPressMask | ButtonPressMask;
  Window w;
  int ww = W, wh = H, wx = 0, wy = 0;
  if (typing) ww = 6 * 80 + 20, wh = 13 * 30 + 20, wx = 300, wy = 200;
  if (drag) ww = 480, wh = 320, wx = 0, wy = (H - 320) / 2;
  unsigned long bg = scroll ? WhitePixel(d, s) : typing || marker ? 0x101010 : 0x2b4d6f;
  w = makeWindow(d, s, wx, wy, ww, wh, bg, marker ? inputs : 0);
  if (marker) XSetInputFocus(d, w, RevertToParent, CurrentTime);
  GC gc = XCreateGC(d, w, 0, NULL);
  XFontStruct *font = XLoadQueryFont(d, "fixed");
  if (font) XSetFont(d, gc, font->fid);
  int charW = font ? font->max_bounds.width : 6, lineH = font ? font->ascent + font->descent : 13;
  int ascent = font ? font->ascent : 10;

  Code code = {d, s, 0, 0, 0};
  const char *noCode = getenv("TOLVO_WORKLOAD_NO_CODE");
  if (!noCode || strcmp(noCode, "1") != 0) {
    code.win = makeWindow(d, s, W - CODE_W, 0, CODE_W, CODE_H, BlackPixel(d, s), 0);
    code.gc = XCreateGC(d, code.win, 0, NULL);
  }

  Pixmap photos[PHOTOS];
  if (slideshow || idle) {
    makePhotos(d, s, w, gc, slideshow ? PHOTOS : 1, photos);
    /* idle: a few still windows on the photo wallpaper */
    if (idle) drawIdleWindows(d, photos[0], gc);
    XCopyArea(d, photos[0], w, gc, 0, 0, W, H, 0, 0);
  }
  if (drag) {
    XSetForeground(d, gc, 0x3366cc);
    XFillRectangle(d, w, gc, 0, 0, ww, 28);
    XSetForeground(d, gc, 0xeeeeee);
    XFillRectangle(d, w, gc, 0, 28, ww, wh - 28);
    XSetForeground(d, gc, 0x202020);
    for (int l = 0; l < 16; l++) {
      char line[64];
      snprintf(line, sizeof line, "Panel arrastrado, linea %d", l + 1);
      XDrawString(d, w, gc, 10, 50 + l * 16, line, (int)strlen(line));
    }
  }
  paintCode(&code);
  XSync(d, False);
  printf("ready\n");
  fflush(stdout);

  double period = typing ? 0.050 : scroll ? 0.033 : drag ? 0.016 : slideshow ? 1.0 / 30 : 0.1;
  double start = now();
  long tick = 0, painted = 0, wi = 0;
  int col = 0, row = 0, markerOn = 0;
  long scrolled = 0, dragX = 0, dragDir = 8;
  int xfd = ConnectionNumber(d);
  while (!stopping && now() - start < seconds) {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (marker && (ev.type == KeyPress || ev.type == ButtonPress)) {
        markerOn = !markerOn;
        XSetForeground(d, gc, markerOn ? WhitePixel(d, s) : BlackPixel(d, s));
        XFillRectangle(d, w, gc, 0, 0, 64, 64);
        paintCode(&code);
        painted++;
        XFlush(d);
      }
    }
    double next = start + (tick + 1) * period, t = now();
    if (next > t) {
      /* Sleep until the next tick, but wake at once for input (the marker's latency). */
      struct pollfd p = {xfd, POLLIN, 0};
      poll(&p, 1, (int)((next - t) * 1000) + 1);
      if (now() < next) continue;
    }
    tick++;
    if (typing) {
      static const char *word = NULL;
      static size_t wpos = 0;
      if (!word || !word[wpos]) {
        word = words[nextRand() % (sizeof words / sizeof *words)];
        wpos = 0;
        if (col > 0) col++; /* the space between words */
      }
      if (col + 1 > 80 || (nextRand() % 40 == 0 && wpos == 0)) col = 0, row++;
      if (row >= 30) {
        /* the terminal scrolls one line, as a terminal does */
        XCopyArea(d, w, w, gc, 10, 10 + lineH, (unsigned)(80 * charW), (unsigned)(29 * lineH), 10, 10);
        XSetForeground(d, gc, 0x101010);
        XFillRectangle(d, w, gc, 10, 10 + 29 * lineH, (unsigned)(80 * charW), (unsigned)lineH);
        row = 29;
      }
      XSetForeground(d, gc, 0x33ff33);
      XDrawString(d, w, gc, 10 + col * charW, 10 + row * lineH + ascent, word + wpos, 1);
      wpos++;
      col++;
    } else if (scroll) {
      /* The page moves up 4 px; the strip that comes in at the bottom is drawn clipped. */
      enum { STEP = 4, LINE = 20 };
      XCopyArea(d, w, w, gc, 0, STEP, W, H - STEP, 0, 0);
      XSetForeground(d, gc, WhitePixel(d, s));
      XFillRectangle(d, w, gc, 0, H - STEP, W, STEP);
      scrolled += STEP;
      XRectangle clip = {0, H - STEP, W, STEP};
      XSetClipRectangles(d, gc, 0, 0, &clip, 1, Unsorted);
      XSetForeground(d, gc, 0x202020);
      long firstLine = (scrolled + H - STEP) / LINE, lastLine = (scrolled + H) / LINE;
      for (long l = firstLine; l <= lastLine; l++) {
        char line[200];
        int len = snprintf(line, sizeof line,
                           "%6ld  Linea %ld del documento largo: el texto sube de cuatro en cuatro pixeles, "
                           "como al desplazar una pagina con la rueda del raton.",
                           l, l);
        int y = (int)(l * LINE - scrolled) + 15;
        XDrawString(d, w, gc, 20, y, line, len);
      }
      XSetClipMask(d, gc, None);
    } else if (drag) {
      dragX += dragDir;
      if (dragX >= W - ww) dragX = W - ww, dragDir = -dragDir;
      if (dragX <= 0) dragX = 0, dragDir = -dragDir;
      XMoveWindow(d, w, (int)dragX, wy);
    } else if (slideshow) {
      wi = (wi + 1) % PHOTOS;
      XCopyArea(d, photos[wi], w, gc, 0, 0, W, H, 0, 0);
    } else {
      continue; /* idle and marker paint nothing on the clock */
    }
    paintCode(&code);
    painted++;
    XFlush(d);
  }
  double elapsed = now() - start;
  fprintf(stderr, "workload %s: %ld pictures in %.2f s (%.1f/s)\n", mode, painted, elapsed, painted / elapsed);
  XCloseDisplay(d);
  return 0;
}
