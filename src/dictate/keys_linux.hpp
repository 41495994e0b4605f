// The trigger listeners of a Linux desktop: XInput2 raw events on X11,
// the input broker's key lines on Wayland. Both speak one small line
// language ("mods N", "mouse B 1|0", "mouse_lost B", "lost", "other"),
// read by one parser, so the chord logic sees the same input in both.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dictate/chord.hpp"
#include "dictate/trigger_taps.hpp"

namespace dictate::keys_linux {

// What the parser reads of the process-wide trigger configuration.
struct Config {
  std::array<std::uint32_t, chord::SLOTS> keys{};
  std::uint64_t mice = 0;
  bool choosing = false;
  // chord::KEYS, trigger::MICE and trigger::CHOOSING now.
  static Config current();
};

// The line parser of one listener.
struct Held {
  bool mouse_held = false;
  std::int64_t button = 0;
  chord::Chord chord;

  // The trigger events of one line, in order; unknown lines give none.
  std::vector<trigger::Key> hear(std::string_view line);
  std::vector<trigger::Key> hear(std::string_view line, const Config& config);
};

using Running = std::shared_ptr<std::atomic<bool>>;

// The running listener. Dropping it stops the listener (which gives the
// callback Lost as it ends) and lets the input broker go.
class Tap {
 public:
  // What starting needs of the desktop; the defaults ask it.
  struct Desktop {
    std::function<std::string()> session_type;
    std::function<std::expected<void, std::string>()> accessibility;
  };
  static Desktop real_desktop();

  // X11 unless the session is Wayland. The callback moves into the
  // listener thread.
  static std::expected<Tap, std::string> start(trigger::Callback arm);
  static std::expected<Tap, std::string> start(trigger::Callback arm, const Desktop& desktop);

  Tap(Tap&& o) noexcept : running_(std::move(o.running_)) {}
  Tap& operator=(Tap&& o) noexcept;
  Tap(const Tap&) = delete;
  ~Tap();

 private:
  explicit Tap(Running r) : running_(std::move(r)) {}
  void stop();
  Running running_;
};

// The X11 listener's start report: success, or why it cannot run.
using StartReport = std::function<void(std::expected<void, std::string>)>;

// The body of the thread "xinput2-trigger": reports its start, then hands
// trigger events to `arm` until `running` goes false. An error text when
// it cannot start.
std::expected<void, std::string> x11(const Running& running, const trigger::Callback& arm,
                                     const StartReport& started);

// The modifier bit of a keysym (the first keysym of a keycode); 0 for
// every other key.
std::uint32_t modifier_bit(unsigned long keysym);

}  // namespace dictate::keys_linux
