/* Another program on the test's X display using the CLIPBOARD selection.
 *   xclipboard get          prints the selection's UTF8_STRING text (INCR included), exit 2
 *                           when nobody answers within 5 s
 *   xclipboard set          owns the selection with the text read from standard input, prints
 *                           "ok" once it owns it, and serves requests until it loses it or is
 *                           killed */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Moves UTF-8 text through the CLIPBOARD selection, as either the requestor or the owner. main
   opens the display, creates one window that is never mapped and interns the atoms into file-level
   variables, which must happen before get or set runs. get asks for a conversion and reads the
   answer from a property on that window. set stores the answer on the requestor's window instead,
   then notifies it. */
static Display *dpy;
static Window win;
static Atom clipboard, utf8, targets, incr, prop;

/* Events of other types are taken off the queue and dropped. XPending runs before poll because
   events Xlib has already read no longer make the socket readable; it also flushes pending
   requests. */
static int waitEvent(XEvent *ev, int type, double seconds) {
  struct timespec t0, t;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (;;) {
    while (XPending(dpy)) {
      XNextEvent(dpy, ev);
      if (ev->type == type) return 1;
    }
    clock_gettime(CLOCK_MONOTONIC, &t);
    if ((t.tv_sec - t0.tv_sec) + (t.tv_nsec - t0.tv_nsec) / 1e9 > seconds) return 0;
    struct pollfd p = {ConnectionNumber(dpy), POLLIN, 0};
    poll(&p, 1, 50);
  }
}

static int get(void) {
  /* Selected before the request, so no property change of an incremental transfer is missed. */
  XSelectInput(dpy, win, PropertyChangeMask);
  XConvertSelection(dpy, clipboard, utf8, prop, win, CurrentTime);
  XEvent ev;
  if (!waitEvent(&ev, SelectionNotify, 5)) return 2;
  /* None means a refusal, or that the selection has no owner: nothing is printed and the exit
     status is 0. */
  if (ev.xselection.property == None) return 0;
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char *data;
  XGetWindowProperty(dpy, win, prop, 0, 0x1fffffff, True, AnyPropertyType, &type, &format, &n,
                     &after, &data);
  if (type != incr) {
    fwrite(data, 1, n, stdout);
    XFree(data);
    return 0;
  }
  /* Reading with delete set to True removed the INCR marker, which tells the owner to send the
     first piece. */
  XFree(data);
  for (;;) {
    /* Our own deletions also raise PropertyNotify, so only new values count. Each wait gets a
       fresh 5 s. */
    do {
      if (!waitEvent(&ev, PropertyNotify, 5)) return 2;
    } while (ev.xproperty.atom != prop || ev.xproperty.state != PropertyNewValue);
    XGetWindowProperty(dpy, win, prop, 0, 0x1fffffff, True, AnyPropertyType, &type, &format, &n,
                       &after, &data);
    /* A zero-length piece ends the transfer. */
    if (n == 0) {
      XFree(data);
      return 0;
    }
    fwrite(data, 1, n, stdout);
    XFree(data);
  }
}

static int set(void) {
  size_t cap = 1 << 16, len = 0;
  char *text = malloc(cap);
  size_t r;
  while ((r = fread(text + len, 1, cap - len, stdin)) > 0) {
    len += r;
    /* Growing at once keeps cap - len above zero; a zero-byte fread would look like end of input.
       After 65536 bytes, cap becomes 131072. */
    if (len == cap) text = realloc(text, cap *= 2);
  }
  XSetSelectionOwner(dpy, clipboard, win, CurrentTime);
  if (XGetSelectionOwner(dpy, clipboard) != win) return 1;
  printf("ok\n");
  fflush(stdout);
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == SelectionClear) return 0;
    if (ev.type != SelectionRequest) continue;
    XSelectionRequestEvent *req = &ev.xselectionrequest;
    /* property stays None, a refusal, unless a branch below stores data. */
    XSelectionEvent reply = {.type = SelectionNotify, .requestor = req->requestor,
                             .selection = req->selection, .target = req->target,
                             .property = None, .time = req->time};
    if (req->target == targets) {
      Atom offered[] = {targets, utf8};
      XChangeProperty(dpy, req->requestor, req->property, XA_ATOM, 32, PropModeReplace,
                      (unsigned char *)offered, 2);
      reply.property = req->property;
    } else if (req->target == utf8) {
      XChangeProperty(dpy, req->requestor, req->property, utf8, 8, PropModeReplace,
                      (unsigned char *)text, (int)len);
      reply.property = req->property;
    }
    /* Sent after the property is written, since the requestor reads it on this event. */
    XSendEvent(dpy, req->requestor, False, NoEventMask, (XEvent *)&reply);
    XFlush(dpy);
  }
}

int main(int argc, char **argv) {
  if (argc != 2) return 64;
  dpy = XOpenDisplay(NULL);
  if (!dpy) return 3;
  win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  targets = XInternAtom(dpy, "TARGETS", False);
  incr = XInternAtom(dpy, "INCR", False);
  prop = XInternAtom(dpy, "XCLIPBOARD_OUT", False);
  if (!strcmp(argv[1], "get")) return get();
  if (!strcmp(argv[1], "set")) return set();
  return 64;
}
