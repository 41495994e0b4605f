// The trigger side of the engine, reached through one seam: the listener
// with its chord and double-tap logic, the cue sounds and the choose mode.
// The program fills it in; tests put fakes in its place.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "dictate/trigger.hpp"

namespace dictate {

// Stops a running listener; called once.
using StopListener = std::function<void()>;

struct Parts {
  // Starts the trigger listener whose arm callback sends into `queue`.
  std::function<std::expected<StopListener, std::string>(trigger::Queue::Sender queue)> listen;
  // Plays cue 0 (start), 1 (stop) or 2 (tick) on a thread of its own.
  std::function<void(int cue)> play;
  // The pages' trigger chords and mouse buttons.
  std::function<void(bool fn_on, const std::vector<std::int64_t>& mice, const std::vector<std::string>& shortcuts)>
      triggers;
  // Sets or clears choose mode.
  std::function<void(bool on)> choosing;
  // A chord code's display name.
  std::function<std::string(std::uint32_t code)> name_on;
  // A chord chosen, or refused as a letter, in choose mode.
  std::function<void(std::uint32_t code)> chosen;
  std::function<void(std::uint32_t code)> refuse;
};

// What stands in until the trigger side lands: arming fails clearly, the
// rest does nothing.
Parts unwired_parts();

}  // namespace dictate
