// A small X clipboard owner and reader for the clipboard tests, on Xlib
// alone, so the helper meets formats that toolkits rarely send.
//
//   nupi_x_fixture own [--filler N] [NAME FORMAT FILE]...
//     owns CLIPBOARD with each NAME (format 8, 16 or 32; FILE's bytes,
//     16 and 32 as native shorts and longs as Xlib takes them) and N more
//     one-byte targets; prints "owned" and serves until the selection is
//     taken, then prints "lost" and ends.
//   nupi_x_fixture read NAME
//     prints "<type> <format> <hex bytes>" of the clipboard's NAME.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Target {
  Atom atom;
  int format;
  std::string bytes;
};

int own(Display* d, int argc, char** argv) {
  std::vector<Target> targets;
  int filler = 0;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--filler") == 0 && i + 1 < argc) {
      filler = std::atoi(argv[++i]);
      continue;
    }
    if (i + 2 >= argc) return 2;
    std::ifstream in(argv[i + 2], std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    targets.push_back({XInternAtom(d, argv[i], False), std::atoi(argv[i + 1]), bytes});
    i += 2;
  }
  for (int n = 0; n < filler; ++n)
    targets.push_back({XInternAtom(d, ("x-fixture/filler-" + std::to_string(n)).c_str(), False), 8, "f"});
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  Atom targets_atom = XInternAtom(d, "TARGETS", False);
  XSetSelectionOwner(d, clipboard, w, CurrentTime);
  if (XGetSelectionOwner(d, clipboard) != w) return 1;
  std::puts("owned");
  std::fflush(stdout);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == SelectionClear) {
      std::puts("lost");
      return 0;
    }
    if (e.type != SelectionRequest) continue;
    auto& r = e.xselectionrequest;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = None;
    Atom property = r.property == None ? r.target : r.property;
    if (r.target == targets_atom) {
      std::vector<Atom> list{targets_atom};
      for (auto& t : targets) list.push_back(t.atom);
      XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
      reply.property = property;
    } else {
      for (auto& t : targets) {
        if (t.atom != r.target) continue;
        // Xlib takes format 16 as shorts and format 32 as longs in memory.
        std::vector<long> longs;
        const unsigned char* data = reinterpret_cast<const unsigned char*>(t.bytes.data());
        int count = static_cast<int>(t.bytes.size());
        if (t.format == 16) count /= 2;
        if (t.format == 32) {
          for (std::size_t at = 0; at + 4 <= t.bytes.size(); at += 4) {
            std::uint32_t v;
            std::memcpy(&v, t.bytes.data() + at, 4);
            longs.push_back(static_cast<long>(v));
          }
          data = reinterpret_cast<const unsigned char*>(longs.data());
          count = static_cast<int>(longs.size());
        }
        XChangeProperty(d, r.requestor, property, t.atom, t.format, PropModeReplace, data, count);
        reply.property = property;
      }
    }
    XSendEvent(d, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  }
}

int read(Display* d, const char* name) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  Atom into = XInternAtom(d, "NUPI_FIXTURE", False);
  XConvertSelection(d, clipboard, XInternAtom(d, name, False), into, w, CurrentTime);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type != SelectionNotify) continue;
    if (e.xselection.property == None) return 1;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, into, 0, 0x7fffffff, True, AnyPropertyType, &type, &format, &items, &after,
                           &data) != Success)
      return 1;
    char* type_name = XGetAtomName(d, type);
    std::printf("%s %d ", type_name ? type_name : "?", format);
    XFree(type_name);
    for (unsigned long i = 0; i < items; ++i) {
      if (format == 8) std::printf("%02x", data[i]);
      else if (format == 16) {
        auto v = reinterpret_cast<unsigned short*>(data)[i];
        const auto* b = reinterpret_cast<unsigned char*>(&v);
        std::printf("%02x%02x", b[0], b[1]);
      } else {
        auto v = static_cast<std::uint32_t>(reinterpret_cast<long*>(data)[i]);
        const auto* b = reinterpret_cast<unsigned char*>(&v);
        std::printf("%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
      }
    }
    std::printf("\n");
    XFree(data);
    return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  int rc = 2;
  if (argc >= 2 && std::strcmp(argv[1], "own") == 0) rc = own(d, argc, argv);
  else if (argc == 3 && std::strcmp(argv[1], "read") == 0) rc = read(d, argv[2]);
  // The sanitizer tree counts a display left open at exit as a leak.
  XCloseDisplay(d);
  return rc;
}
