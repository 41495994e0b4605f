// Trigger events as short texts, so that a failed table names what came.
#pragma once

#include <string>
#include <vector>

#include "dictate/trigger.hpp"

namespace trigger_print {

// Writes an event as its kind, followed for the kinds listed in the switch by the chord code or
// mouse button, such as "Down 195" or "Up mouse 2".
inline std::string text(const trigger::Key& k) {
  using trigger::Kind;
  // Indexed by the numeric value of Kind, so the names must keep the enum's order and a new kind
  // needs its name in the same place.
  static const char* names[] = {"Down",  "Up",   "ChordBroken", "NextStyle",  "ChosenButton", "ChosenChord", "Refused",
                                "Lost",  "LostUp", "HandsFree", "TalkKey",    "PushToTalk",   "TalkKeyUp",   "Other"};
  std::string s = names[static_cast<int>(k.kind)];
  switch (k.kind) {
    case Kind::Down:
    case Kind::Up:
    case Kind::LostUp:
    case Kind::ChosenButton:
    case Kind::ChosenChord:
    case Kind::Refused:
      // A trigger that is neither a chord nor a mouse button makes std::get throw.
      if (const auto* c = std::get_if<trigger::Chord>(&k.trigger))
        s += " " + std::to_string(c->code);
      else
        s += " mouse " + std::to_string(std::get<trigger::Mouse>(k.trigger).button);
      break;
    default:
      break;
  }
  return s;
}

inline std::vector<std::string> texts(const std::vector<trigger::Key>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(text(k));
  return out;
}

}  // namespace trigger_print
