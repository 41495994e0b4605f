/*
 * Turns raw keyboard and mouse input into trigger events on a listener thread. Off Wayland, x11()
 * tracks the modifier keys itself and writes its events as lines; on Wayland the broker's lines
 * arrive through a channel. Either way a Held, whose state lives on from line to line, turns them
 * into keys for the callback. The threads are detached and share just the running flag with the
 * Tap: clearing it ends their loops, and a loop that ends gives Lost last.
 */
#include "dictate/keys_linux.hpp"

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "capture/day/channel.hpp"
#include "device_facts.hpp"
#include "dictate/keys_linux_display.hpp"
#include "linux/session/session.hpp"
#include "linux_broker.hpp"

namespace dictate::keys_linux {

using trigger::Key;
using trigger::Kind;

// Read afresh for each line, so a changed setting acts on the next one. The relaxed loads order no
// other memory.
Config Config::current() {
  return Config{chord::configured(), trigger::MICE.load(std::memory_order_relaxed),
                trigger::CHOOSING.load(std::memory_order_relaxed)};
}

namespace {

// Splits at runs of spaces and tabs, so a blank line gives no words. The views point into `line`
// and must not outlive it.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const auto start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The whole word must be the number: for "3x" from_chars stops before the x, and the end check
// refuses it. Overflow gives nullopt too, but a negative number passes, so callers must check the
// range before they shift by it.
std::optional<std::int64_t> button_of(std::string_view w) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), n);
  if (ec != std::errc() || end != w.data() + w.size()) return std::nullopt;
  return n;
}

Key mouse(Kind kind, std::int64_t b) { return Key{kind, trigger::Mouse{b}}; }

}  // namespace

std::vector<Key> Held::hear(std::string_view line) { return hear(line, Config::current()); }

std::vector<Key> Held::hear(std::string_view line, const Config& config) {
  const auto w = words(line);
  if (w.empty()) return {};
  const auto head = w[0];

  if (line.starts_with("mods ")) {
    // Read as the broker record reads it: the number and nothing else.
    const auto mods = linux_input::parse_mods(line.substr(5));
    if (!mods) return {};
    return chord.modifiers(*mods, config.keys, config.choosing);
  }
  // Forgets the held button and the chord, so no later line can end a hold from before the loss.
  if (head == "lost" && w.size() == 1) {
    *this = Held{};
    return {Key{Kind::Lost}};
  }
  if (head == "other" && w.size() == 1) {
    // While a chord is being chosen, a key that is no modifier refuses it. The chord is marked
    // spoiled if `last` was nonzero, and further such keys then give nothing while the mark
    // stands.
    if (config.choosing) {
      if (chord.spoiled) return {};
      chord.spoiled = chord.last != 0;
      chord.seen = 0;
      return {Key{Kind::Refused, trigger::Chord{chord.last}}};
    }
    return {Key{chord.held ? Kind::ChordBroken : Kind::Other}};
  }
  if (head == "mouse" && w.size() == 3 && (w[2] == "1" || w[2] == "0")) {
    const auto b = button_of(w[1]);
    if (!b) return {};
    if (w[2] == "1") {
      // While choosing, a button is reported whatever `mice` holds, and mouse_held stays unset, so
      // its release gives no Up.
      if (config.choosing) return {mouse(Kind::ChosenButton, *b)};
      // `mice` has one bit per button number: button 3 needs bit 3, the value 8. The trigger test
      // stands before the shift. One button is held at a time, so a second press is ignored until
      // the first has ended.
      if (trigger::is_mouse_trigger(*b) && (config.mice >> *b & 1) && !mouse_held) {
        mouse_held = true;
        button = *b;
        return {mouse(Kind::Down, *b)};
      }
      return {};
    }
    // Matched against the stored button and not the configuration, so a button that stops being a
    // trigger while it is down still gets its Up.
    if (mouse_held && button == *b) {
      mouse_held = false;
      return {mouse(Kind::Up, *b)};
    }
    return {};
  }
  // Ends the hold as LostUp instead of Up, so the callback can tell the two apart. A button other
  // than the held one gives nothing.
  if (head == "mouse_lost" && w.size() == 2) {
    const auto b = button_of(w[1]);
    if (b && mouse_held && button == *b) {
      mouse_held = false;
      return {mouse(Kind::LostUp, *b)};
    }
    return {};
  }
  return {};
}

// These are X11 keysym values. 0xfe03 is ISO_Level3_Shift, the AltGr key of many layouts, so it
// counts as right Alt.
std::uint32_t modifier_bit(unsigned long keysym) {
  switch (keysym) {
    case 0xffe3: return chord::LEFT_CTRL;
    case 0xffe4: return chord::RIGHT_CTRL;
    case 0xffe9: return chord::LEFT_ALT;
    case 0xffea:
    case 0xfe03: return chord::RIGHT_ALT;
    case 0xffe1: return chord::LEFT_SHIFT;
    case 0xffe2: return chord::RIGHT_SHIFT;
    case 0xffeb: return chord::LEFT_SUPER;
    case 0xffec: return chord::RIGHT_SUPER;
    default: return 0;
  }
}

// ---------------------------------------------------------------- X11 ------

namespace {

// The parts of Xlib's and XInput2's ABI the listener reads.
union XEventBox {
  int type;
  // Xlib pads its XEvent to 24 longs and XNextEvent writes a whole event, so a smaller box would
  // be overrun.
  long pad[24];
};
// Laid over an XEventBox by a cast, so the order and types of the fields must match Xlib's
// XGenericEventCookie. `data` is filled by XGetEventData.
struct GenericEventCookie {
  int type;
  unsigned long serial;
  int send_event;
  XDisplay* display;
  int extension;
  int evtype;
  unsigned int cookie;
  void* data;
};
struct ValuatorState {
  int mask_len;
  unsigned char* mask;
  double* values;
};
// Only sourceid and detail are read, but the fields before them set their offsets and must stay as
// XInput2 lays them out.
struct RawEvent {
  int type;
  unsigned long serial;
  int send_event;
  XDisplay* display;
  int extension;
  int evtype;
  unsigned long time;
  int deviceid;
  int sourceid;
  int detail;
  int flags;
  ValuatorState valuators;
  double* raw_values;
};
struct EventMask {
  int deviceid;
  int mask_len;
  unsigned char* mask;
};
struct DeviceInfo {
  int deviceid;
  char* name;
  int use;
  int attachment;
  int enabled;
  int num_classes;
  void** classes;
};

constexpr int GENERIC_EVENT = 35;
constexpr int ALL_MASTER_DEVICES = 1;
constexpr int RAW_KEY_PRESS = 13, RAW_KEY_RELEASE = 14, RAW_BUTTON_PRESS = 15, RAW_BUTTON_RELEASE = 16;

// Every pointer is bound before load_xlib returns success, so x11() calls them without null
// checks.
struct Xlib {
  int (*XQueryExtension)(XDisplay*, const char*, int*, int*, int*) = nullptr;
  unsigned long (*XDefaultRootWindow)(XDisplay*) = nullptr;
  int (*XPending)(XDisplay*) = nullptr;
  int (*XConnectionNumber)(XDisplay*) = nullptr;
  int (*XNextEvent)(XDisplay*, XEventBox*) = nullptr;
  int (*XGetEventData)(XDisplay*, GenericEventCookie*) = nullptr;
  void (*XFreeEventData)(XDisplay*, GenericEventCookie*) = nullptr;
  unsigned long (*XkbKeycodeToKeysym)(XDisplay*, unsigned char, int, int) = nullptr;
  int (*XIQueryVersion)(XDisplay*, int*, int*) = nullptr;
  int (*XISelectEvents)(XDisplay*, unsigned long, EventMask*, int) = nullptr;
  DeviceInfo* (*XIQueryDevice)(XDisplay*, int, int*) = nullptr;
  void (*XIFreeDeviceInfo)(DeviceInfo*) = nullptr;
};

// dlsym checks no signature: the pointer type declared for `out` must match the library's
// function, or the call itself goes wrong.
template <class F>
bool bind(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

// dlerror tells of the latest failure and clears it, so this must run right after the failed
// lookup. The || chains in load_xlib stop at the first missing name, which keeps that order.
std::string missing(const char* lib) {
  const char* e = ::dlerror();
  return e ? std::string(e) : std::string(lib) + " lacks a function";
}

// Display has loaded libX11 as well; dlopen hands back the library already loaded, so these
// functions may be used on Display's connection.
std::expected<Xlib, std::string> load_xlib() {
  Xlib x;
  const auto x11 = load_library({"libX11.so.6", "libX11.so"});
  if (!x11) return std::unexpected(x11.error());
  if (!bind(*x11, "XQueryExtension", x.XQueryExtension) || !bind(*x11, "XDefaultRootWindow", x.XDefaultRootWindow) ||
      !bind(*x11, "XPending", x.XPending) || !bind(*x11, "XConnectionNumber", x.XConnectionNumber) ||
      !bind(*x11, "XNextEvent", x.XNextEvent) ||
      !bind(*x11, "XGetEventData", x.XGetEventData) || !bind(*x11, "XFreeEventData", x.XFreeEventData) ||
      !bind(*x11, "XkbKeycodeToKeysym", x.XkbKeycodeToKeysym))
    return std::unexpected(missing("libX11"));
  const auto xi = load_library({"libXi.so.6", "libXi.so"});
  if (!xi) return std::unexpected(xi.error());
  if (!bind(*xi, "XIQueryVersion", x.XIQueryVersion) || !bind(*xi, "XISelectEvents", x.XISelectEvents) ||
      !bind(*xi, "XIQueryDevice", x.XIQueryDevice) || !bind(*xi, "XIFreeDeviceInfo", x.XIFreeDeviceInfo))
    return std::unexpected(missing("libXi"));
  return x;
}

// X keycodes run from 8 to 255, and the cast would wrap a larger one onto another key. Group 0 and
// level 0 give the key's first keysym, whatever other modifiers are down.
std::uint32_t keycode_bit(const Xlib& x, XDisplay* d, int keycode) {
  if (keycode < 8 || keycode > 255) return 0;
  return modifier_bit(x.XkbKeycodeToKeysym(d, static_cast<unsigned char>(keycode), 0, 0));
}

// The modifier keys the keyboard map shows down.
std::uint32_t keymap_mods(const Display& display, const Xlib& x) {
  // The server fills one bit per keycode, 32 bytes for 256 codes: keycode 37 is bit 5 of byte 4.
  char keys[32] = {};
  display.x().XQueryKeymap(display.get(), keys);
  std::uint32_t down = 0;
  for (int code = 8; code < 256; ++code)
    if (static_cast<unsigned char>(keys[code / 8]) >> (code % 8) & 1) down |= keycode_bit(x, display.get(), code);
  return down;
}

// Linux takes at most 15 characters and leaves the name unchanged for a longer one;
// "xinput2-trigger" is exactly 15.
void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

// Sets up, reports, then alternates a timed check of session and keymap with draining the event
// queue. A setup failure is returned without calling `started`; the thread in Tap::start passes it
// on as the report.
std::expected<void, std::string> x11(const Running& running, const trigger::Callback& arm,
                                     const StartReport& started) {
  auto display = Display::open();
  if (!display) return std::unexpected(display.error());
  const auto loaded = load_xlib();
  if (!loaded) return std::unexpected(loaded.error());
  const Xlib& x = *loaded;
  XDisplay* d = display->get();

  int opcode = 0, first_event = 0, first_error = 0;
  // The opcode is kept because it tells XInput2's generic events from those of other extensions in
  // the loop below.
  if (!x.XQueryExtension(d, "XInputExtension", &opcode, &first_event, &first_error))
    return std::unexpected("XInput2 is unavailable");
  // The call both announces the version this client speaks and returns the server's; 0 means
  // success. From 2.1 on, raw events also arrive while another client holds a grab.
  int major = 2, minor = 1;
  if (x.XIQueryVersion(d, &major, &minor) != 0 || major < 2 || (major == 2 && minor < 1))
    return std::unexpected("XInput2 version 2.1 is unavailable");

  // One bit per event type: 13, 14 and 15 are the top bits of byte 1, 0xe0, and 16 is the lowest
  // bit of byte 2, 0x01.
  unsigned char bits[4] = {0x00, 0xe0, 0x01, 0x00};  // the four raw events, 0x1e000
  EventMask mask{ALL_MASTER_DEVICES, 4, bits};
  x.XISelectEvents(d, x.XDefaultRootWindow(d), &mask, 1);
  display->x().XFlush(d);

  const auto session = linux_input::current_session();
  if (!session) return std::unexpected("no active local desktop session");
  // Reported once everything that can fail has passed: from here on the function returns success.
  started({});

  using Clock = std::chrono::steady_clock;
  constexpr auto CHECK_EVERY = std::chrono::milliseconds(75);
  const int fd = x.XConnectionNumber(d);
  Held held;
  std::uint32_t tracked = 0;
  bool active = false;
  // Remembers by source device whether it is a test device, which saves a server round trip per
  // event. It is emptied every second, because devices come and go and an id can be used again.
  std::map<int, bool> test_device;
  auto cache_since = Clock::now();
  // A time in the past makes the first check due at once, and first_check lets it run with nothing
  // held or queued. Until a check has set `active`, no line is fed.
  auto checked_at = Clock::now() - std::chrono::seconds(1);
  bool first_check = true;
  const auto feed = [&](const std::string& line) {
    for (const auto& k : held.hear(line)) arm(k);
  };
  const auto mods_line = [&] { return "mods " + std::to_string(tracked); };

  while (running->load()) {
    const auto now = Clock::now();
    if (now - cache_since >= std::chrono::seconds(1)) {
      test_device.clear();
      cache_since = now;
    }
    // Something held needs the checks on time: a lock must release it and a
    // missed release shows only in the keymap. With nothing held they wait
    // for the next event, which they still come before, so an idle listener
    // asks neither the bus nor the server anything.
    const bool holding = tracked != 0 || held.mouse_held;
    const bool due = now - checked_at >= CHECK_EVERY;
    if (due && (holding || first_check || x.XPending(d) > 0)) {
      first_check = false;
      const auto ok = session->check();
      // A check that fails counts as inactive, so triggers stop when the session cannot be asked.
      const bool active_now = ok && *ok;
      // Lost goes out before the state is wiped, and the wiped state then gives no second end for
      // the same hold.
      if (active && !active_now) {
        arm(Key{Kind::Lost});
        held = Held{};
        tracked = 0;
      }
      // A release the events missed (a grab, a lost focus) shows in the map.
      const auto down = keymap_mods(*display, x);
      // Bits are only taken away here, since a key found down in the map is not a fresh press.
      // With tracked 0b11 and down 0b01, tracked becomes 0b01 and the new mask is fed as a "mods"
      // line.
      if (tracked & ~down) {
        tracked &= down;
        if (active_now) feed(mods_line());
      }
      active = active_now;
      checked_at = Clock::now();
    }

    while (running->load() && x.XPending(d) > 0) {
      XEventBox ev{};
      x.XNextEvent(d, &ev);
      auto* cookie = reinterpret_cast<GenericEventCookie*>(&ev);
      if (cookie->type != GENERIC_EVENT || cookie->extension != opcode) continue;
      // From here to XFreeEventData nothing may skip ahead, or the event's data would leak. `raw`
      // points into that data, so the line is built before the free and fed after it.
      if (!x.XGetEventData(d, cookie)) continue;
      std::string line;
      const auto* raw = static_cast<const RawEvent*>(cookie->data);
      auto cached = test_device.find(raw->sourceid);
      if (cached == test_device.end()) {
        int n = 0;
        bool is_test = false;
        if (DeviceInfo* info = x.XIQueryDevice(d, raw->sourceid, &n)) {
          // The X server's test devices carry XTEST in their names. A device that cannot be
          // queried or has no name counts as a real one.
          is_test = n > 0 && info[0].name && std::strstr(info[0].name, "XTEST");
          x.XIFreeDeviceInfo(info);
        }
        cached = test_device.emplace(raw->sourceid, is_test).first;
      }
      // The program's own XTest keystrokes (the paste) never act as triggers.
      if (!cached->second) {
        const int type = cookie->evtype;
        if (type == RAW_KEY_PRESS || type == RAW_KEY_RELEASE) {
          const bool press = type == RAW_KEY_PRESS;
          // The event carries one key, so the full mask is kept here and sent whole after each
          // change. For other keys a press gives "other" and a release gives no line.
          if (const auto bit = keycode_bit(x, d, raw->detail)) {
            tracked = press ? (tracked | bit) : (tracked & ~bit);
            line = mods_line();
          } else if (press) {
            line = "other";
          }
        } else if (type == RAW_BUTTON_PRESS || type == RAW_BUTTON_RELEASE) {
          // Middle stays 2, side buttons 8 to 32 become 3 to 27; left,
          // right and the wheel are never triggers.
          const int detail = raw->detail;
          const int b = detail == 2 ? 2 : (detail >= 8 && detail <= 32 ? detail - 5 : 0);
          if (b != 0) line = "mouse " + std::to_string(b) + (type == RAW_BUTTON_PRESS ? " 1" : " 0");
        }
      }
      x.XFreeEventData(d, cookie);
      // `tracked` follows the keys even while the session is inactive; only the feeding is held
      // back.
      if (!line.empty() && active) feed(line);
    }
    // Xlib's queue is empty now: sleep on the connection until the server
    // sends something, or the next check is due while something is held;
    // the bound also lets the listener see a stop.
    if (!running->load()) break;
    // A check made 30 ms ago leaves 45 ms to sleep. Rounding up turns a rest of 0.4 ms into 1 ms,
    // where rounding down would spin without sleeping. Zero or less skips the poll, as the check
    // is already due.
    const auto left = tracked != 0 || held.mouse_held ? checked_at + CHECK_EVERY - Clock::now() : CHECK_EVERY;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (wait > 0) {
      pollfd p{fd, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(std::min<long long>(wait, CHECK_EVERY.count())));
    }
  }
  // A normal stop ends whatever the callback still takes as held.
  arm(Key{Kind::Lost});
  return {};
}

// --------------------------------------------------------------- start -----

Tap::Desktop Tap::real_desktop() {
  return Desktop{[] { return linux_input::session_type(); }, [] { return linux_input::accessibility(); }};
}

std::expected<Tap, std::string> Tap::start(trigger::Callback arm) { return start(std::move(arm), real_desktop()); }

// The listener reads `running` through its own shared pointer, so the flag outlives a Tap dropped
// before the thread has ended.
std::expected<Tap, std::string> Tap::start(trigger::Callback arm, const Desktop& desktop) {
  const bool wayland = desktop.session_type() == "wayland";
  // Any session type but "wayland", an empty one included, takes the X11 path, and accessibility
  // is asked for only there.
  if (!wayland)
    if (auto on = desktop.accessibility(); !on) return std::unexpected(on.error());

  auto running = std::make_shared<std::atomic<bool>>(true);
  try {
    if (!wayland) {
      using Report = capture::day::Channel<std::expected<void, std::string>>;
      auto [tell, hear] = Report::open();
      std::thread([running, arm = std::move(arm), tell = std::move(tell)] {
        name_thread("xinput2-trigger");
        // x11() returns an error only before it has called `started`, so one report is sent
        // whichever way it goes.
        const auto ended = x11(running, arm, [&tell](std::expected<void, std::string> r) { (void)tell.send(std::move(r)); });
        if (!ended) (void)tell.send(std::unexpected(ended.error()));
      }).detach();
      std::optional<std::expected<void, std::string>> report;
      // Blocks the caller for up to a second. A channel that closes without a report counts as a
      // failed start, like the timeout.
      const auto got = hear.receive_until(std::chrono::steady_clock::now() + std::chrono::seconds(1), report);
      if (got != Report::Receiver::Status::Got) {
        // A listener that starts after we gave up would run unowned.
        running->store(false);
        return std::unexpected("X11 listener did not start");
      }
      if (!*report) {
        running->store(false);
        return std::unexpected(report->error());
      }
      return Tap(running);
    }

    using Lines = capture::day::Channel<std::string>;
    auto [tell, hear] = Lines::open();
    std::thread([running, arm = std::move(arm), hear = std::move(hear)]() mutable {
      name_thread("linux-trigger");
      Held held;
      // The wait is bounded to 50 ms so that a cleared flag is seen even when no lines come.
      while (running->load()) {
        std::optional<std::string> line;
        const auto got = hear.receive_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50), line);
        if (got == Lines::Receiver::Status::Closed) break;
        if (got == Lines::Receiver::Status::Got)
          for (const auto& k : held.hear(*line)) arm(k);
      }
      arm(Key{Kind::Lost});
    }).detach();
    // Subscribed after the thread exists, so the lines have a reader from the start. The handler
    // only queues the line; parsing and the callback run on the listener thread.
    linux_input::events([tell = std::move(tell)](const std::string& line) { (void)tell.send(line); });
    return Tap(running);
  } catch (const std::system_error& e) {
    // std::thread throws system_error when no thread can be created.
    running->store(false);
    return std::unexpected(std::string(e.what()));
  }
}

// A moved-from or already stopped Tap holds no flag and returns here, so it cannot take the broker
// from the Tap that now owns the listener. The thread is not waited for: the callback may still
// run, with Lost at the latest, after this returns.
void Tap::stop() {
  if (!running_) return;
  running_->store(false);
  running_.reset();
  linux_input::events(nullptr);
  linux_input::stop_broker();
}

Tap& Tap::operator=(Tap&& o) noexcept {
  if (this != &o) {
    stop();
    running_ = std::move(o.running_);
  }
  return *this;
}

Tap::~Tap() { stop(); }

}  // namespace dictate::keys_linux
