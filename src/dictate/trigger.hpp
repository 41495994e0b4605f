// Trigger events: what the listeners and the arm callback hand to the
// dictation thread. Shared by the chord logic, the listeners and the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <variant>

#include "capture/day/channel.hpp"

namespace trigger {

using Instant = std::chrono::steady_clock::time_point;

// A key chord by its code, or a mouse button by its number.
struct Chord {
  std::uint32_t code = 0;
  bool operator==(const Chord&) const = default;
};
struct Mouse {
  std::int64_t button = 0;
  bool operator==(const Mouse&) const = default;
};
using Trigger = std::variant<Chord, Mouse>;

enum class Kind {
  Down,          // trigger
  Up,            // trigger
  ChordBroken,
  NextStyle,
  ChosenButton,  // button
  ChosenChord,   // chord code
  Refused,       // chord code
  Lost,
  LostUp,        // trigger
  HandsFree,
  TalkKey,
  PushToTalk,
  TalkKeyUp,
  Other,
};

struct Key {
  Kind kind = Kind::Other;
  // Down, Up, LostUp: the trigger; ChosenButton: Mouse; ChosenChord and
  // Refused: Chord; every other kind leaves it at Chord{0}.
  Trigger trigger = Chord{};
  bool operator==(const Key&) const = default;
};

// One event with the instant the listener saw it.
struct Heard {
  Key key;
  Instant at;
};

// The trigger queue of the thread "dictate".
using Queue = capture::day::Channel<Heard>;

}  // namespace trigger
