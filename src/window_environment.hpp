// The window environment, fixed first thing in the main program, before any
// toolkit or web-engine code runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace linux_input {

struct WebkitVersion {
  unsigned major = 0, minor = 0;
};

using EnvGet = std::function<std::optional<std::string>(const char*)>;

// One change to the environment: a value to set, or nothing to remove.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const EnvChange&) const = default;
};

inline constexpr const char* LAUNCH_PREFIX = "NUPI_LAUNCH_";

// The changes, in order, for an environment read through `get`; the web
// engine's version is asked only when the renderer needs choosing.
std::vector<EnvChange> window_environment_plan(const EnvGet& get,
                                               const std::function<WebkitVersion()>& webkit);

// Applies the plan to this process. A variable that cannot be set stops the
// process with status 101.
void window_environment(const std::function<WebkitVersion()>& webkit);

// Reads the real process environment.
std::optional<std::string> getenv_value(const char* name);

}  // namespace linux_input
