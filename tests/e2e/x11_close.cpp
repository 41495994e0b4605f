#include "x11_close.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace nupi::testing {
namespace {

bool belongs_to(Display* d, Window w, Atom pid_atom, pid_t pid) {
  Atom type;
  int format;
  unsigned long n, left;
  unsigned char* data = nullptr;
  bool match = false;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &left, &data) == Success &&
      data && n == 1 && format == 32)
    match = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
  if (data) XFree(data);
  return match;
}

}  // namespace

std::expected<int, std::string> ask_windows_to_close(pid_t pid) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::unexpected(std::string("cannot open the display"));
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  Window root_ret, parent;
  Window* kids = nullptr;
  unsigned int count = 0;
  int asked = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &kids, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attr;
      if (!XGetWindowAttributes(d, kids[i], &attr) || attr.map_state != IsViewable) continue;
      if (!belongs_to(d, kids[i], pid_atom, pid)) continue;
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = kids[i];
      ev.xclient.message_type = protocols;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = static_cast<long>(del);
      ev.xclient.data.l[1] = CurrentTime;
      XSendEvent(d, kids[i], False, NoEventMask, &ev);
      ++asked;
    }
    if (kids) XFree(kids);
  }
  XSync(d, False);
  XCloseDisplay(d);
  return asked;
}

}  // namespace nupi::testing
