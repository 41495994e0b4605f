// The trigger listeners' line parser over arbitrary broker output: the
// first byte picks the configuration, the rest is lines. Presses and
// releases must pair up and agree with the parser's own state.
#include <algorithm>

#include "dictate/keys_linux.hpp"
#include "input.hpp"

using dictate::keys_linux::Config;
using dictate::keys_linux::Held;
using trigger::Kind;

// Keeps a second record of what is held, built from the returned events alone, and traps as soon
// as it and the parser disagree.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Config config;
  // The high four bits of the first byte become the fourth key: 0x35 gives 48 here, sets choosing,
  // and leaves only mouse bits 2 and 5.
  config.keys = {195, 243, 2, static_cast<std::uint32_t>(data[0]) & 0xf0u, 0, 0, 0, 0};
  config.choosing = data[0] & 1;
  config.mice = (data[0] & 2) ? ~0ull : (1ull << 2) | (1ull << 5);
  auto rest = fuzz::text(data + 1, size - 1);

  Held h;
  bool chord_held = false, mouse_held = false;
  std::uint32_t code = 0;
  std::int64_t button = 0;
  while (true) {
    // Without a line feed, substr takes the whole remainder, so an unfinished last line is heard
    // too, even an empty one.
    const auto nl = rest.find('\n');
    const auto line = rest.substr(0, nl);
    const auto events = h.hear(line, config);
    if (line == "lost" && (events.size() != 1 || events[0].kind != Kind::Lost)) __builtin_trap();
    for (const auto& k : events) {
      const auto* c = std::get_if<trigger::Chord>(&k.trigger);
      const auto* m = std::get_if<trigger::Mouse>(&k.trigger);
      switch (k.kind) {
        case Kind::Down:
          if (m) {
            if (mouse_held || !trigger::is_mouse_trigger(m->button) || config.choosing) __builtin_trap();
            mouse_held = true;
            button = m->button;
          } else {
            if (chord_held || !c || std::find(config.keys.begin(), config.keys.end(), c->code) == config.keys.end())
              __builtin_trap();
            chord_held = true;
            code = c->code;
          }
          break;
        // A LostUp is accepted for a mouse button only; for a chord it traps.
        case Kind::Up:
        case Kind::LostUp:
          if (m) {
            if (!mouse_held || m->button != button) __builtin_trap();
            mouse_held = false;
          } else {
            if (k.kind == Kind::LostUp || !chord_held || c->code != code) __builtin_trap();
            chord_held = false;
          }
          break;
        // Lost ends both holds at once, so an Up after it needs a new Down first.
        case Kind::Lost:
          chord_held = mouse_held = false;
          break;
        case Kind::HandsFree:
        case Kind::TalkKey:
        case Kind::PushToTalk:
        case Kind::TalkKeyUp:
          __builtin_trap();  // only the arm callback makes these
        default:
          break;
      }
    }
    // Compared only after the line's last event, because hear() has already taken in the whole
    // line.
    if (h.chord.held != chord_held || h.mouse_held != mouse_held) __builtin_trap();
    // Must come before the removal: npos + 1 wraps to 0, and the same line would repeat forever.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return 0;
}
