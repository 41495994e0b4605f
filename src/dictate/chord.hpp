// Trigger chords: the modifier-set codes that name a trigger, the
// recogniser that turns a stream of modifier sets into presses and
// releases, and the text form the pages and the configuration use.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dictate/trigger.hpp"

namespace shell {
class App;
}

namespace chord {

// Modifier bits (a set of the keys that are down) and their groups.
inline constexpr std::uint32_t LEFT_CTRL = 1, RIGHT_CTRL = 2, LEFT_ALT = 4, RIGHT_ALT = 8, LEFT_SHIFT = 16,
                               RIGHT_SHIFT = 32, LEFT_SUPER = 64, RIGHT_SUPER = 128;
inline constexpr std::uint32_t CTRL = 3, ALT = 12, SHIFT = 48, SUPER = 192;
inline constexpr std::array<std::uint32_t, 4> GROUPS{CTRL, ALT, SHIFT, SUPER};
// Ctrl+Super, either key of each.
inline constexpr std::uint32_t CTRL_SUPER = 195;

inline constexpr std::size_t SLOTS = 8;
// The configured chords; 0 marks an empty slot. Read slot by slot by the
// listeners, so a change may be seen half-applied for one event.
extern std::array<std::atomic<std::uint32_t>, SLOTS> KEYS;
// A snapshot of KEYS.
std::array<std::uint32_t, SLOTS> configured();

// At least two groups, or a right-hand key alone.
bool valid(std::uint32_t code);
// Every group the code touches, with both its keys.
std::uint32_t widen(std::uint32_t code);
// Whether the modifier set holds chord `code`: no key outside it and a key
// of each group it uses.
bool fits(std::uint32_t code, std::uint32_t mods);

// The chord recogniser of one listener.
struct Chord {
  bool held = false;
  std::uint32_t code = 0;     // the held chord
  std::uint32_t last = 0;     // the last modifier set
  std::uint32_t seen = 0;     // choose mode: every modifier pressed
  bool spoiled = false;       // choose mode: a non-modifier key came in between

  // The trigger events this new modifier set makes, in order.
  std::vector<trigger::Key> modifiers(std::uint32_t mods, std::span<const std::uint32_t, SLOTS> keys,
                                      bool choosing);
};

// "ctrl-win", "right-alt", ... Super is "win" here; the pages write "super".
std::pair<bool, std::uint32_t> parse_on(std::string_view text);
std::string name_on(std::uint32_t code);

// Where the pages hear the trigger events of this file.
using Emit = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

// The configuration of dictate_triggers: Fn (Ctrl+Super), the mouse
// buttons and the shortcuts the pages chose. `armed` answers whether the
// triggers are armed; the input permission is then asked again, its
// answer unused, so that a trace shows what is missing.
void configure(bool fn_on, std::span<const std::int64_t> mice, std::span<const std::string> shortcuts,
               const std::function<bool()>& armed);
void dictate_triggers(shell::App& app, bool fn_on, const std::vector<std::int64_t>& mice,
                      const std::vector<std::string>& shortcuts, const std::function<bool()>& armed = {});

// Choose mode picked a chord: "dictate-trigger-chosen" or a refusal.
void chosen(const Emit& emit, std::uint32_t code);
void chosen(shell::App& app, std::uint32_t code);
// "dictate-trigger-refused" {"why", "keys"}.
void refuse(const Emit& emit, const std::string& why, std::uint32_t code);
void refuse(shell::App& app, const std::string& why, std::uint32_t code);

}  // namespace chord

namespace trigger {

// Mouse buttons that act as triggers: bit b is button b (2 to 63).
extern std::atomic<std::uint64_t> MICE;
// Choose mode: the next trigger pressed is reported, not dictated.
extern std::atomic<bool> CHOOSING;

bool is_mouse_trigger(std::int64_t button);

}  // namespace trigger
