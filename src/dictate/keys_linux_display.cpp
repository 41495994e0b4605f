/*
 * Loads libX11 at run time, binds the functions the program needs and opens the default display. A
 * missing library, function or display comes back as an error text, and a Display exists only with
 * a live connection, which it owns.
 */
#include "dictate/keys_linux_display.hpp"

#include <dlfcn.h>

namespace dictate::keys_linux {

std::expected<void*, std::string> load_library(std::initializer_list<const char*> names) {
  std::string why;
  for (const char* name : names) {
    // Loaded once for the program's life: never unloaded.
    if (void* h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)) return h;
    // Keeps the loader's text for the first name that failed; later names are fallbacks.
    if (why.empty())
      if (const char* e = ::dlerror()) why = e;
  }
  return std::unexpected(why.empty() ? std::string("library could not be loaded") : why);
}

namespace {

template <class F>
bool bind(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

}  // namespace

std::expected<Display, std::string> Display::open() {
  const auto lib = load_library({"libX11.so.6", "libX11.so"});
  if (!lib) return std::unexpected(lib.error());
  X11 x;
  if (!bind(*lib, "XOpenDisplay", x.XOpenDisplay) || !bind(*lib, "XCloseDisplay", x.XCloseDisplay) ||
      !bind(*lib, "XKeysymToKeycode", x.XKeysymToKeycode) || !bind(*lib, "XQueryKeymap", x.XQueryKeymap) ||
      !bind(*lib, "XFlush", x.XFlush) || !bind(*lib, "XSync", x.XSync) ||
      !bind(*lib, "XSetErrorHandler", x.XSetErrorHandler)) {
    const char* e = ::dlerror();
    return std::unexpected(e ? std::string(e) : std::string("libX11 lacks a function"));
  }
  // With a null name Xlib takes the display from the DISPLAY variable.
  XDisplay* d = x.XOpenDisplay(nullptr);
  if (!d) return std::unexpected("X11 display is unavailable");
  return Display(x, d);
}

// Moving from a Display nulls its pointer, so the connection is closed once.
Display::~Display() {
  if (display_) x_.XCloseDisplay(display_);
}

}  // namespace dictate::keys_linux
