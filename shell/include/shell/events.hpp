#pragma once
// Named events between native code and the pages.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "shell/types.hpp"

namespace shell {

struct Event {
  std::string name;
  Json payload;
  // The label the event was sent to; empty for an event sent to everyone.
  std::optional<std::string> target;
  // Label of the window whose page emitted it; empty when native code did.
  std::optional<std::string> source;
};

using EventHandler = std::function<void(const Event&)>;
using ListenerId = std::uint64_t;

}  // namespace shell
