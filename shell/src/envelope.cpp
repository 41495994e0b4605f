/*
 * Checks and splits the JSON messages a page sends. read accepts a message only with a string cmd
 * and the expected token, and plugin_command then tells whether that cmd is addressed to a plugin.
 */
#include "shell/envelope.hpp"

#include <fmt/format.h>

#include "base/records.hpp"

namespace shell::envelope {

std::expected<Message, std::string> read(std::string_view text, std::string_view token) {
  auto msg = base::records::parse(text);
  if (!msg || !msg->is_object()) return std::unexpected(std::string("invalid message"));
  auto cmd = msg->find("cmd");
  if (cmd == msg->end() || !cmd->is_string()) return std::unexpected(std::string("invalid message"));
  auto caller = msg->find("token");
  if (caller == msg->end() || !caller->is_string() || caller->get_ref<const std::string&>() != token)
    return std::unexpected(std::string("refused: unknown caller"));
  Message out;
  out.cmd = cmd->get<std::string>();
  auto args = msg->find("args");
  // Missing or non-object args become an empty object, so handlers can look up keys without
  // checking the type.
  out.args = args != msg->end() && args->is_object() ? std::move(*args) : Json::object();
  return out;
}

// "plugin:dialog|open" gives "dialog" and "open". A name without the prefix gives an empty
// optional, while "plugin:|open" and "plugin:dialog|" are errors.
std::expected<std::optional<PluginCommand>, std::string> plugin_command(std::string_view cmd) {
  constexpr std::string_view PREFIX = "plugin:";
  if (!cmd.starts_with(PREFIX)) return std::optional<PluginCommand>{};
  const auto bar = cmd.find('|');
  if (bar == std::string_view::npos || bar == PREFIX.size() || bar + 1 == cmd.size())
    return std::unexpected(fmt::format("invalid command name \"{}\"", cmd));
  return PluginCommand{std::string(cmd.substr(PREFIX.size(), bar - PREFIX.size())), std::string(cmd.substr(bar + 1))};
}

}  // namespace shell::envelope
