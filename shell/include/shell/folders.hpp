#pragma once
// Per-user folders derived from the application identifier (XDG rules).

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The identifier that names the per-user folders and the single-instance name.
inline constexpr std::string_view APP_IDENTIFIER = "io.nupi.desktop";

struct Folders {
  std::filesystem::path app_data;    // $XDG_DATA_HOME/<id>  or ~/.local/share/<id>
  std::filesystem::path local_data;  // same base as app_data on Linux
  std::filesystem::path config;      // $XDG_CONFIG_HOME/<id> or ~/.config/<id>
  std::filesystem::path cache;       // $XDG_CACHE_HOME/<id>  or ~/.cache/<id>
  std::filesystem::path log;         // local_data/logs
};

// Looks up an environment variable; empty optional when unset.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
EnvLookup process_env();

// Fails only when neither the XDG variable nor HOME gives an absolute base.
// Relative XDG values are ignored, as the base-directory rules say.
std::expected<Folders, std::string> folders_for(std::string_view identifier,
                                                const EnvLookup& env = process_env());

}  // namespace shell
