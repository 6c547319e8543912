// A small X11 tool for the window tests: lists the top-level windows with
// what a window manager sees of them, asks a window to close the way a
// window manager does, and drags the real pointer.
//
//   kelvo-xwin list                    one JSON object per titled window
//   kelvo-xwin close <window id>       sends WM_DELETE_WINDOW
//   kelvo-xwin drag <x1> <y1> <x2> <y2> press at (x1,y1), move, release at (x2,y2)
//   kelvo-xwin hover <x> <y>           moves the real pointer there
//   kelvo-xwin tooltips                one JSON object per mapped tooltip window
//   kelvo-xwin activate <window id>    asks the window manager to give the window the focus
//   kelvo-xwin other <title>           shows a plain window that takes the focus and stays
//                                      until its standard input ends
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

Display* dpy = nullptr;

std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::vector<unsigned char> property(Window w, const char* name, Atom type, int& format,
                                    unsigned long& count) {
  Atom atom = XInternAtom(dpy, name, False);
  Atom actual = None;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  count = 0;
  format = 0;
  if (XGetWindowProperty(dpy, w, atom, 0, 1 << 16, False, type, &actual, &format, &count, &after,
                         &data) != Success ||
      !data)
    return {};
  std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
  std::vector<unsigned char> out(data, data + count * unit);
  XFree(data);
  return out;
}

std::string title(Window w) {
  int format;
  unsigned long count;
  auto v = property(w, "_NET_WM_NAME", XInternAtom(dpy, "UTF8_STRING", False), format, count);
  if (!v.empty()) return std::string(v.begin(), v.end());
  char* name = nullptr;
  if (XFetchName(dpy, w, &name) && name) {
    std::string s = name;
    XFree(name);
    return s;
  }
  return {};
}

void describe(Window w) {
  std::string t = title(w);
  if (t.empty()) return;
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a)) return;
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);

  int format;
  unsigned long count;
  bool maxV = false, maxH = false, hidden = false;
  auto state = property(w, "_NET_WM_STATE", XA_ATOM, format, count);
  const Atom* atoms = reinterpret_cast<const Atom*>(state.data());
  for (unsigned long i = 0; i < count; ++i) {
    if (atoms[i] == XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_VERT", False)) maxV = true;
    if (atoms[i] == XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_HORZ", False)) maxH = true;
    if (atoms[i] == XInternAtom(dpy, "_NET_WM_STATE_HIDDEN", False)) hidden = true;
  }
  long pid = 0;
  auto pidData = property(w, "_NET_WM_PID", XA_CARDINAL, format, count);
  if (count == 1) pid = reinterpret_cast<const long*>(pidData.data())[0];
  // _MOTIF_WM_HINTS: flags, functions, decorations, ...; bit 1 of flags
  // says the decorations field is set.
  int decorated = 1;
  auto motif = property(w, "_MOTIF_WM_HINTS", AnyPropertyType, format, count);
  if (count >= 3) {
    const long* m = reinterpret_cast<const long*>(motif.data());
    if ((m[0] & 2) && m[2] == 0) decorated = 0;
  }
  XSizeHints hints{};
  long supplied = 0;
  int minW = 0, minH = 0;
  if (XGetWMNormalHints(dpy, w, &hints, &supplied) && (hints.flags & PMinSize)) {
    minW = hints.min_width;
    minH = hints.min_height;
  }
  std::printf(
      "{\"id\":%lu,\"title\":%s,\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d,\"viewable\":%s,"
      "\"maximized\":%s,\"hidden\":%s,\"decorated\":%s,\"minWidth\":%d,\"minHeight\":%d,\"pid\":%"
      "ld}\n",
      w, jsonText(t).c_str(), x, y, a.width, a.height, a.map_state == IsViewable ? "true" : "false",
      maxV && maxH ? "true" : "false", hidden ? "true" : "false", decorated ? "true" : "false",
      minW, minH, pid);
}

// A mapped window that asks to be a tooltip (GTK's native tooltips do).
void describeTooltip(Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable) return;
  int format;
  unsigned long count;
  auto type = property(w, "_NET_WM_WINDOW_TYPE", XA_ATOM, format, count);
  const Atom* atoms = reinterpret_cast<const Atom*>(type.data());
  Atom tooltip = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_TOOLTIP", False);
  for (unsigned long i = 0; i < count; ++i) {
    if (atoms[i] != tooltip) continue;
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
    std::printf("{\"id\":%lu,\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d}\n", w, x, y, a.width,
                a.height);
    return;
  }
}

void walkTooltips(Window w) {
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return;
  for (unsigned int i = 0; i < n; ++i) {
    describeTooltip(children[i]);
    walkTooltips(children[i]);
  }
  if (children) XFree(children);
}

void walk(Window w) {
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return;
  for (unsigned int i = 0; i < n; ++i) {
    describe(children[i]);
    walk(children[i]);
  }
  if (children) XFree(children);
}

// Asks the window manager to activate a window (_NET_ACTIVE_WINDOW, as a
// pager or task bar does).
void activate(Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;  // from a pager
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &e);
  XSync(dpy, False);
}

void settle() {
  XSync(dpy, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
}

}  // namespace

int main(int argc, char** argv) {
  dpy = XOpenDisplay(nullptr);
  // Windows come and go while they are listed; skip the ones that went.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  if (!dpy) {
    std::fprintf(stderr, "kelvo-xwin: no display\n");
    return 2;
  }
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "list") {
    walk(DefaultRootWindow(dpy));
  } else if (cmd == "tooltips") {
    walkTooltips(DefaultRootWindow(dpy));
  } else if (cmd == "activate" && argc == 3) {
    activate(std::strtoul(argv[2], nullptr, 10));
  } else if (cmd == "other" && argc == 3) {
    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 40, 40, 320, 200, 0, 0, 0x334455);
    XStoreName(dpy, w, argv[2]);
    XSelectInput(dpy, w, StructureNotifyMask | FocusChangeMask);
    XMapRaised(dpy, w);
    for (XEvent e;;) {
      XNextEvent(dpy, &e);
      if (e.type == MapNotify) break;
    }
    activate(w);
    std::printf("%lu\n", w);
    std::fflush(stdout);
    // Stays up until the caller closes our input.
    char buf[64];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    XDestroyWindow(dpy, w);
    XSync(dpy, False);
  } else if (cmd == "hover" && argc == 4) {
    XTestFakeMotionEvent(dpy, -1, std::atoi(argv[2]), std::atoi(argv[3]), CurrentTime);
    settle();
  } else if (cmd == "close" && argc == 3) {
    Window w = std::strtoul(argv[2], nullptr, 10);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, False, NoEventMask, &e);
    XSync(dpy, False);
  } else if (cmd == "drag" && argc == 6) {
    int x1 = std::atoi(argv[2]), y1 = std::atoi(argv[3]), x2 = std::atoi(argv[4]),
        y2 = std::atoi(argv[5]);
    XTestFakeMotionEvent(dpy, -1, x1, y1, CurrentTime);
    settle();
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    // Give the page time to answer the press before the pointer moves.
    for (int i = 0; i < 5; ++i)
      settle();
    for (int step = 1; step <= 10; ++step) {
      XTestFakeMotionEvent(dpy, -1, x1 + (x2 - x1) * step / 10, y1 + (y2 - y1) * step / 10,
                           CurrentTime);
      settle();
    }
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    settle();
  } else {
    std::fprintf(stderr,
                 "usage: kelvo-xwin list | tooltips | close <id> | activate <id> | other <title> | "
                 "hover <x> <y> | drag <x1> <y1> <x2> <y2>\n");
    return 2;
  }
  XCloseDisplay(dpy);
  return 0;
}
