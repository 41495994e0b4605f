// The pill's hover controller: applies the page's layout reports, follows
// the pointer from monitor to monitor, tells the page where the pointer is
// over it, and checks that the window system took the size it was asked
// for. Windows, pointer, monitors and the clock come through `Desk`, so the
// controller runs the same against the real desktop and in tables.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pill/gate.hpp"
#include "pill/geometry.hpp"
#include "shell/window.hpp"

namespace pill::hover {

using Clock = std::chrono::steady_clock;

inline constexpr const char* NOT_RESIZED = "Linux did not resize the dictation pill";

// What the controller may reach of the desktop; all calls on the main thread.
struct Desk {
  virtual ~Desk() = default;
  virtual std::optional<shell::PointerState> pointer() = 0;
  // The monitor at a point (logical pixels), else the primary one.
  virtual std::optional<Screen> screen_at(std::optional<Point> at) = 0;
  // The pill's inner position in logical pixels.
  virtual std::optional<Point> position() = 0;
  // The pill's inner size in physical pixels.
  virtual std::optional<shell::PhysicalSize> inner_size() = 0;
  virtual void size(double w, double h) = 0;
  virtual void move(double x, double y) = 0;
  virtual std::expected<void, std::string> emit(const std::string& label, const std::string& event,
                                                const Json& payload) = 0;
  virtual Clock::time_point now() = 0;
  // The four edge guides. Building them once runs off this call; guides()
  // moves them onto a monitor when asked, marks the nearest edge and shows
  // them the first time; false when a window request failed.
  virtual void prepare_guides(const Screen&) {}
  virtual bool guides(const Screen&, Spot /*nearest*/, bool /*move*/, bool /*first*/) { return true; }
  virtual void hide_guides() {}
};

// A running drag: following the pointer, then sliding to its edge.
struct Drag {
  bool sliding = false;
  Clock::time_point since{};  // when the slide began
  Screen screen;              // the monitor to slide on
  Box start;                  // the frame at release
  Spot spot = Spot::Bottom;   // the edge to slide to
  Point press;                // where the drag began, absolute
  Point offset;               // the pointer's offset from the window's corner
  std::uint64_t generation = 0;
  bool moved = false;
  bool guides_failed = false;
};

inline constexpr double SLIDE_SECONDS = 0.15;
// How long a still pointer keeps the monitor it was last found on: reading a
// work area costs the window system several round trips, and a panel that
// comes or goes is followed within this time.
inline constexpr std::chrono::milliseconds STILL_SCREEN{1000};

struct Controller {
  Layout layout;
  std::optional<Screen> screen;
  std::optional<Point> last_pointer;
  std::optional<Clock::time_point> resize_started;
  std::uint8_t resize_attempts = 0;
  std::uint64_t generation = 0;
  Box frame;
  bool after_drop = false;
  bool button_was_down = false;
  std::uint8_t misses = 0;
  std::optional<Drag> drag;
  // The last tick's pointer and frame: a still pointer outside the pill,
  // with nothing reported, does not ask the window's place again.
  std::optional<std::pair<shell::PointerState, Box>> still;
  // When the monitor was last asked for: a still pointer keeps it a while.
  std::optional<Clock::time_point> screen_asked;
  Screen guide_screen;
  std::optional<Spot> shown_guide;
};

struct State {
  std::mutex mutex;
  std::optional<Controller> controller;
};
inline State STATE;

struct Dictation {
  std::optional<std::uint64_t> opening;
  std::uint64_t generation = 0;
  bool active = false;
};
struct DictationLock {
  std::mutex mutex;
  Dictation d;
};
inline DictationLock DICTATION;

inline std::atomic<bool> FAST_POLL{false};
// Set once the four guide windows exist; the preparation runs once.
inline std::atomic<bool> GUIDES_READY{false};
inline std::atomic<bool> GUIDES_PREPARED{false};

// The "dictate-state" listener's body.
void dictate_state(const Json& payload);

// Registers the pill: its first layout, its monitor (or none) and frame.
void install(const Layout& layout, std::optional<Screen> screen, const Box& frame);
// Applies a layout report with a positive size; an error text when the
// refusal of a drag could not reach the page.
std::expected<void, std::string> layout(Desk& desk, const Layout& next);
// Ends a drag, hides the guides and forgets the pointer; called whenever
// the pill is hidden.
void hide(Desk& desk);
// One pass of the watch, on the main thread.
void tick(Desk& desk);

// The desk of the real program for the pill window (in the window side).
std::unique_ptr<Desk> app_desk(const shell::Window& pill);

// The watch thread: posts one tick at a time while the pill is on screen,
// 16 ms apart while FAST_POLL is set, else 50 ms. `post` answers false once
// the main loop is gone, which ends the thread too.
struct Watch {
  using Post = std::function<bool(std::function<void()>)>;
  using Sleep = std::function<void(std::chrono::milliseconds)>;
  // Starts the thread; a second start while one runs is ignored.
  static void start(Post post, std::function<void()> tick);
  // Asks the thread to end and waits for it (a clean exit).
  static void stop();
  static bool running();
};

}  // namespace pill::hover
