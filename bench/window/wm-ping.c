/* Asks a window, as a window manager does, whether its program answers: sends _NET_WM_PING every
 * 50 ms for a number of seconds and prints the longest wait for an answer, and how many pings
 * went unanswered. A program whose event loop is blocked answers only when it is free again.
 *
 *   gcc -O2 -o /tmp/wm-ping bench/window/wm-ping.c -lX11
 *   /tmp/wm-ping WINDOW-ID SECONDS
 *
 * The answer goes to the root window, where only one program may listen for it: the window
 * manager. Run it on a display without one (Xvfb alone); the window need not be mapped by one. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/select.h>
#include <time.h>

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: wm-ping WINDOW-ID SECONDS\n");
    return 2;
  }
  const Window window = (Window)strtoul(argv[1], NULL, 0);
  const double seconds = atof(argv[2]);
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "no display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(display);
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
  XSelectInput(display, root, SubstructureRedirectMask | SubstructureNotifyMask);
  XSync(display, False);
  double longest = 0, sentAt = 0;
  long sent = 0, answered = 0, waiting = 0;
  const double end = Now() + seconds;
  while (Now() < end || waiting) {
    if (!waiting && Now() < end) {
      XEvent e = {0};
      e.xclient.type = ClientMessage;
      e.xclient.window = window;
      e.xclient.message_type = protocols;
      e.xclient.format = 32;
      e.xclient.data.l[0] = (long)ping;
      e.xclient.data.l[1] = ++sent; /* the "time", so that the answer can be told apart */
      e.xclient.data.l[2] = (long)window;
      XSendEvent(display, window, False, NoEventMask, &e);
      XFlush(display);
      sentAt = Now();
      waiting = sent;
    }
    while (XPending(display)) {
      XEvent e;
      XNextEvent(display, &e);
      if (e.type == ClientMessage && e.xclient.message_type == protocols && (Atom)e.xclient.data.l[0] == ping &&
          e.xclient.data.l[1] == waiting) {
        const double waited = Now() - sentAt;
        if (waited > longest)
          longest = waited;
        ++answered;
        waiting = 0;
      }
    }
    if (waiting && Now() - sentAt > seconds + 60)
      break; /* no answer at all */
    struct timespec pause = {0, waiting ? 1000000 : 50000000};
    nanosleep(&pause, NULL);
  }
  printf("pings %ld, answered %ld, longest wait %.0f ms\n", sent, answered, longest * 1000);
  XCloseDisplay(display);
  return 0;
}
