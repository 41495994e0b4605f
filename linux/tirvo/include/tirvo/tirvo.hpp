#pragma once
// Opens a file, folder or address with the user's desktop: the first launcher
// program that can be started, fully detached, with the user's own display
// environment given back.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tirvo {

// Reads one variable of the environment; nothing when unset.
using EnvGet = std::function<std::optional<std::string>(const char*)>;
std::optional<std::string> process_env(const char* name);

// One change on top of the inherited environment: a value to set, or
// nothing to remove. Applied in order.
using EnvChange = std::pair<std::string, std::optional<std::string>>;

struct Command {
  std::string program;  // found through PATH unless it holds a "/"
  std::vector<std::string> args;
  std::vector<EnvChange> env;
  bool operator==(const Command&) const = default;
};

using Result = std::expected<void, std::error_code>;

// Tries the launchers in order; the first that starts wins. Fails with the
// last launcher's error when none could be started.
Result that_detached(std::string_view target);
Result that_detached(std::string&& target);
Result that_detached(const char* target);

// What a launched program gets back instead of the main program's own window
// environment. Empty unless NUPI_WINDOW_ENV is exactly "1". Shared with the
// program's own restart.
std::vector<EnvChange> launch_environment(const EnvGet& env = process_env);

// The environment `cmd` would run with, as "NAME=value" entries.
std::vector<std::string> environment_of(const Command& cmd, const std::vector<std::string>& base);

// Starts `cmd` in a new session, standard streams on the null device, and
// returns once the program has been executed (or with the execution error).
// Nothing waits for the program; the intermediate child is reaped here.
Result spawn_detached(const Command& cmd);

namespace unix {
// The launcher list for `target`, environment already adjusted.
std::vector<Command> commands(std::string_view target, const EnvGet& env = process_env);
std::vector<Command> commands(std::string_view target, const EnvGet& env, bool wsl);
// `program` with the single argument `target`; no dash protection.
Command with_command(std::string target, std::string program, const EnvGet& env = process_env);
// "./" before a target that starts with "-", so it is not read as an option.
std::string option_safe_path(std::string_view target);
}  // namespace unix

namespace wsl {
// Whether this is the Windows Subsystem for Linux; asked once per process.
bool is_wsl();
// The target in Windows form, given the distribution's name.
std::string windows_form(std::string_view target, const std::optional<std::string>& distro);
// PowerShell's Start-Process with the target in TIRVO_TARGET.
Command command(std::string_view target, const EnvGet& env = process_env);
}  // namespace wsl

}  // namespace tirvo
