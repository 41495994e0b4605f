#pragma once
// The invoke message a page posts to the native side:
// {"cmd": "...", "token": "<the window's token>", "args": {...}}.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/types.hpp"

namespace shell::envelope {

struct Message {
  std::string cmd;
  Json args;  // an empty object when absent or not an object
};

// "invalid message" when the text is no such object, "refused: unknown
// caller" when its token is not the window's.
std::expected<Message, std::string> read(std::string_view text, std::string_view token);

struct PluginCommand {
  std::string plugin;
  std::string command;
};

// "plugin:<name>|<command>" split in two; nullopt for an app command;
// `invalid command name "…"` when a part is missing.
std::expected<std::optional<PluginCommand>, std::string> plugin_command(std::string_view cmd);

}  // namespace shell::envelope
