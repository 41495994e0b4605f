// The paste keystroke on X11, through XTest.
#include <dlfcn.h>
#include <atomic>
#include <chrono>
#include <thread>

#include "device_facts.hpp"
#include "dictate/keys_linux_display.hpp"
#include "linux_broker.hpp"
#include "linux_input.hpp"

namespace linux_input {
namespace {

using dictate::keys_linux::XDisplay;
using dictate::keys_linux::XErrorEventHead;

constexpr unsigned long KEYSYM_CONTROL_L = 0xFFE3;
constexpr unsigned long KEYSYM_V = 0x76;
constexpr auto IDLE_WAIT = std::chrono::milliseconds(500);
constexpr auto POLL = std::chrono::milliseconds(8);

// Filled at run time by dlsym. load_xtest returns it only with both pointers set, so its users
// need no null checks.
struct XTest {
  int (*QueryExtension)(XDisplay*, int*, int*, int*, int*) = nullptr;
  int (*FakeKeyEvent)(XDisplay*, unsigned, int, unsigned long) = nullptr;
};

std::expected<XTest, std::string> load_xtest() {
  const auto lib = dictate::keys_linux::load_library({"libXtst.so.6", "libXtst.so"});
  if (!lib) return std::unexpected(lib.error());
  XTest t;
  t.QueryExtension = reinterpret_cast<decltype(t.QueryExtension)>(::dlsym(*lib, "XTestQueryExtension"));
  t.FakeKeyEvent = reinterpret_cast<decltype(t.FakeKeyEvent)>(::dlsym(*lib, "XTestFakeKeyEvent"));
  if (!t.QueryExtension || !t.FakeKeyEvent) return std::unexpected("XTest is unavailable");
  return t;
}

// Xlib's own handler ends the program on any X error: while a paste talks
// to its display, an error is only noted.
std::atomic<bool> x_error{false};
// Xlib ignores the returned value; the flag is what paste_x11 reads after its round trip.
int note_error(XDisplay*, XErrorEventHead*) {
  x_error = true;
  return 0;
}

}  // namespace

// Each check that can refuse the paste comes before commit, and commit comes directly before the
// keys, so a refusal at any of them types nothing.
std::expected<void, std::string> paste_x11(const CommitStep& commit, const UnlockedCheck& confirmed_unlocked) {
  auto display = dictate::keys_linux::Display::open();
  if (!display) return std::unexpected(display.error());
  const auto& x = display->x();
  XDisplay* d = display->get();
  const auto xtest = load_xtest();
  if (!xtest) return std::unexpected(xtest.error());
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!xtest->QueryExtension(d, &event_base, &error_base, &major, &minor)) return std::unexpected("XTest is unavailable");

  // Puts the previous handler back on every way out. It is declared after the display, so it is
  // destroyed first.
  struct Handler {
    const dictate::keys_linux::X11& x;
    dictate::keys_linux::XErrorHandler old;
    ~Handler() { x.XSetErrorHandler(old); }
  } handler{x, x.XSetErrorHandler(note_error)};
  // Clears an error left by an earlier paste, which would otherwise fail this one.
  x_error = false;

  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    // The 32 bytes hold one bit for each of 256 keycodes, so any nonzero byte means a key is down.
    // A held Shift, for example, would turn the keystroke into Ctrl+Shift+V.
    char keys[32] = {};
    x.XQueryKeymap(d, keys);
    bool idle = true;
    for (const char k : keys) idle = idle && k == 0;
    if (idle) break;
    // Tested after the look at the keys, so an idle keyboard passes however late the look came.
    if (std::chrono::steady_clock::now() - started > IDLE_WAIT) return std::unexpected("a physical key is still held");
    std::this_thread::sleep_for(POLL);
  }
  // Asked after the wait, because the desktop may lock during that half second. A failed check
  // counts the same as a locked desktop.
  const auto unlocked = confirmed_unlocked();
  if (!unlocked || !*unlocked) return std::unexpected("the desktop locked or focus changed before paste");
  // Without both keys in the layout nothing is typed at all.
  const unsigned ctrl = x.XKeysymToKeycode(d, KEYSYM_CONTROL_L);
  const unsigned v = x.XKeysymToKeycode(d, KEYSYM_V);
  if (ctrl == 0 || v == 0) return std::unexpected("the keyboard layout has no key for Ctrl+V");
  // The step's own error text isn't passed on; the caller gets this fixed one.
  if (!commit()) return std::unexpected("the desktop locked or focus changed before paste");
  // The third argument is 1 for press and 0 for release. Control goes down first and up last, so
  // it is held for the whole of V.
  xtest->FakeKeyEvent(d, ctrl, 1, 0);
  xtest->FakeKeyEvent(d, v, 1, 0);
  xtest->FakeKeyEvent(d, v, 0, 0);
  xtest->FakeKeyEvent(d, ctrl, 0, 0);
  x.XFlush(d);
  // Errors of the requests above arrive by the round trip.
  x.XSync(d, 0);
  if (x_error) return std::unexpected("the paste keystroke could not be sent");
  return {};
}

std::expected<void, std::string> paste(const CommitStep& commit) {
  if (session_type() == "wayland") return paste_wayland(commit);
  return paste_x11(commit, [] { return confirmed_unlocked(); });
}

}  // namespace linux_input
