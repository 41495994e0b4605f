// The X11 display, with libX11 loaded at run time so that the program
// starts on a machine without it. Opened by the dictation trigger's X11
// listener and, for each paste, by the paste keystroke.
#pragma once

#include <expected>
#include <string>

namespace dictate::keys_linux {

// libX11's types as this program uses them: the display stays opaque.
struct XDisplay;
struct XErrorEventHead;
using XErrorHandler = int (*)(XDisplay*, XErrorEventHead*);

struct X11 {
  XDisplay* (*XOpenDisplay)(const char*) = nullptr;
  int (*XCloseDisplay)(XDisplay*) = nullptr;
  unsigned char (*XKeysymToKeycode)(XDisplay*, unsigned long) = nullptr;
  int (*XQueryKeymap)(XDisplay*, char[32]) = nullptr;
  int (*XFlush)(XDisplay*) = nullptr;
  int (*XSync)(XDisplay*, int) = nullptr;
  XErrorHandler (*XSetErrorHandler)(XErrorHandler) = nullptr;
};

class Display {
public:
  // Loads libX11 ("libX11.so.6", else "libX11.so") and opens the default
  // display.
  static std::expected<Display, std::string> open();

  Display(Display&& o) noexcept : x_(o.x_), display_(o.display_) { o.display_ = nullptr; }
  Display& operator=(Display&&) = delete;
  Display(const Display&) = delete;
  // Closes the display (XCloseDisplay) if it is still open.
  ~Display();

  const X11& x() const { return x_; }
  XDisplay* get() const { return display_; }

private:
  Display(X11 x, XDisplay* d) : x_(x), display_(d) {}
  X11 x_;
  XDisplay* display_;
};

// A library loaded at run time under its first name that loads; the
// loader's text when none does.
std::expected<void*, std::string> load_library(std::initializer_list<const char*> names);

}  // namespace dictate::keys_linux
