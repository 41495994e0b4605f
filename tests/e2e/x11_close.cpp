/*
 * Finds a process's windows on the X display, asks them to close as a user would, and reads back
 * what the window manager and the screen show. Each public call opens its own connection and
 * closes it on return, so nothing is shared between calls except window ids, which the server
 * keeps valid across connections. Finding and closing both first test for a window manager,
 * because one changes where windows are listed and who must receive the request. A display that
 * cannot be opened comes back as an error string.
 */
#include "x11_close.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

namespace nupi::testing {
namespace {

using DisplayPtr = std::unique_ptr<Display, decltype(&XCloseDisplay)>;

// The null name makes Xlib take the display from DISPLAY. The smart pointer closes the connection
// on every return path of the caller.
std::expected<DisplayPtr, std::string> open_display() {
  DisplayPtr d(XOpenDisplay(nullptr), XCloseDisplay);
  if (!d) return std::unexpected(std::string("cannot open the display"));
  return d;
}

// The values of a 32-bit list property; empty when it is absent.
std::vector<unsigned long> list_property(Display* d, Window w, Atom name, Atom type) {
  Atom got;
  int format;
  unsigned long n, left;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  // Xlib hands 32-bit items over as an array of C longs, eight bytes each on 64-bit Linux, hence
  // the cast to unsigned long. The length 4096 counts 32-bit units, so at most 4096 values are
  // read. A property of another type yields no items.
  if (XGetWindowProperty(d, w, name, 0, 4096, False, type, &got, &format, &n, &left, &data) == Success && data &&
      format == 32)
    out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + n);
  if (data) XFree(data);
  return out;
}

// Whether a window manager manages the screen (it publishes its clients).
bool managed(Display* d) {
  return !list_property(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), XA_WINDOW)
              .empty();
}

std::vector<unsigned long> windows_of(Display* d, pid_t pid) {
  const Window root = DefaultRootWindow(d);
  std::vector<unsigned long> candidates;
  if (managed(d)) {
    // A window manager may wrap each client in a frame, so the root's children could be frames
    // rather than the program's windows; its client list names the real ones.
    candidates = list_property(d, root, XInternAtom(d, "_NET_CLIENT_LIST", False), XA_WINDOW);
  } else {
    Window root_ret, parent;
    Window* kids = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, root, &root_ret, &parent, &kids, &count)) candidates.assign(kids, kids + count);
    if (kids) XFree(kids);
  }
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  std::vector<unsigned long> out;
  for (unsigned long w : candidates) {
    XWindowAttributes attr;
    // Viewable means the window and all its ancestors are mapped, so a hidden window is not
    // counted.
    if (!XGetWindowAttributes(d, w, &attr) || attr.map_state != IsViewable) continue;
    const auto owner = list_property(d, w, pid_atom, XA_CARDINAL);
    // A window that does not publish its process id is skipped.
    if (owner.size() == 1 && static_cast<pid_t>(owner[0]) == pid) out.push_back(w);
  }
  return out;
}

void send(Display* d, Window to, Window about, Atom type, long mask, long l0, long l1) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = about;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = l0;
  ev.xclient.data.l[1] = l1;
  // With an empty mask the event goes to the client that created the window; with the substructure
  // masks on the root it reaches the window manager.
  XSendEvent(d, to, False, mask, &ev);
}

}  // namespace

std::expected<std::vector<unsigned long>, std::string> visible_windows(pid_t pid) {
  auto d = open_display();
  if (!d) return std::unexpected(d.error());
  return windows_of(d->get(), pid);
}

namespace {
// One close request, as the title-bar button gives it.
void ask_to_close(Display* d, Window w) {
  if (managed(d))
    // Source indication 2: a direct user action.
    send(d, DefaultRootWindow(d), w, XInternAtom(d, "_NET_CLOSE_WINDOW", False),
         SubstructureRedirectMask | SubstructureNotifyMask, CurrentTime, 2);
  else
    send(d, w, w, XInternAtom(d, "WM_PROTOCOLS", False), NoEventMask,
         static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False)), CurrentTime);
}
}  // namespace

// The result counts requests sent, not windows closed: the program may hide its window or ignore
// the request. No matching window gives 0, not an error.
std::expected<int, std::string> ask_windows_to_close(pid_t pid) {
  auto opened = open_display();
  if (!opened) return std::unexpected(opened.error());
  Display* d = opened->get();
  int asked = 0;
  for (unsigned long w : windows_of(d, pid)) {
    ask_to_close(d, w);
    ++asked;
  }
  XSync(d, False);
  return asked;
}

std::expected<void, std::string> ask_window_to_close(unsigned long window) {
  auto opened = open_display();
  if (!opened) return std::unexpected(opened.error());
  ask_to_close(opened->get(), window);
  XSync(opened->get(), False);
  return {};
}

std::expected<WmView, std::string> wm_view(unsigned long window) {
  auto opened = open_display();
  if (!opened) return std::unexpected(opened.error());
  Display* d = opened->get();
  WmView v;
  v.managed = managed(d);
  // Without a window manager the other fields keep their defaults.
  if (!v.managed) return v;
  const auto active = list_property(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW);
  v.active = active.size() == 1 && active[0] == window;
  // left, right, top, bottom
  const auto extents = list_property(d, window, XInternAtom(d, "_NET_FRAME_EXTENTS", False), XA_CARDINAL);
  // Extents of 1, 1, 28, 1 give a frame_top of 28.
  if (extents.size() == 4) v.frame_top = static_cast<long>(extents[2]);
  return v;
}

std::expected<int, std::string> popups_shown() {
  auto opened = open_display();
  if (!opened) return std::unexpected(opened.error());
  Display* d = opened->get();
  Window root_ret, parent;
  Window* kids = nullptr;
  unsigned int count = 0;
  int shown = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &kids, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attr;
      // Menus and tooltips typically set override_redirect to bypass the window manager. Such
      // windows of every program on the display count here.
      if (XGetWindowAttributes(d, kids[i], &attr) && attr.map_state == IsViewable && attr.override_redirect) ++shown;
    }
    if (kids) XFree(kids);
  }
  return shown;
}

std::expected<std::uint32_t, std::string> screen_pixel(unsigned long window, int x, int y) {
  auto opened = open_display();
  if (!opened) return std::unexpected(opened.error());
  Display* d = opened->get();
  const Window root = DefaultRootWindow(d);
  int rx = 0, ry = 0;
  Window child;
  if (!XTranslateCoordinates(d, window, root, x, y, &rx, &ry, &child))
    return std::unexpected(std::string("the window is not on this screen"));
  // Reading from the root gives what the screen shows at that point, including another window
  // lying on top. For a window at 100,50 the point 10,5 is read at 110,55.
  XImage* image = XGetImage(d, root, rx, ry, 1, 1, AllPlanes, ZPixmap);
  if (!image) return std::unexpected(std::string("cannot read the screen"));
  // Keeps the low 24 bits: 0xff336699 becomes 0x336699.
  const auto px = static_cast<std::uint32_t>(XGetPixel(image, 0, 0) & 0xffffff);
  XDestroyImage(image);
  return px;
}

std::expected<bool, std::string> urgent(unsigned long window) {
  auto opened = open_display();
  if (!opened) return std::unexpected(opened.error());
  XWMHints* h = XGetWMHints(opened->get(), window);
  // A window without hints counts as not urgent.
  const bool on = h && (h->flags & XUrgencyHint);
  if (h) XFree(h);
  return on;
}

}  // namespace nupi::testing
