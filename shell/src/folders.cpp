/*
 * Works out an application's data, config, cache and log folders from the XDG variables, falling
 * back to HOME. folders_for reads the environment only through the lookup it is given, and it
 * creates no folders.
 */
#include "shell/folders.hpp"

#include <cstdlib>

namespace shell {

// Copies the value, as the pointer from getenv may not survive a later change to the environment.
EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

namespace {

// An XDG variable counts only when set to an absolute path; otherwise the
// home-relative default applies.
std::expected<std::filesystem::path, std::string> base(const EnvLookup& env, const char* var,
                                                       const char* home_relative) {
  if (auto v = env(var); v && !v->empty() && (*v)[0] == '/') return std::filesystem::path(*v);
  // HOME is consulted only when the variable is unusable, so it may be unset if all three XDG
  // variables are absolute.
  auto home = env("HOME");
  if (!home || home->empty() || (*home)[0] != '/')
    return std::unexpected(std::string("no home folder: HOME is not an absolute path"));
  return std::filesystem::path(*home) / home_relative;
}

}  // namespace

std::expected<Folders, std::string> folders_for(std::string_view identifier, const EnvLookup& env) {
  // The identifier becomes a single path component, so anything that would climb or nest is
  // refused. With XDG_DATA_HOME=/d, "app" gives /d/app and logs in /d/app/logs.
  if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier == "." ||
      identifier == "..")
    return std::unexpected(std::string("invalid application identifier"));
  auto data = base(env, "XDG_DATA_HOME", ".local/share");
  if (!data) return std::unexpected(data.error());
  auto config = base(env, "XDG_CONFIG_HOME", ".config");
  if (!config) return std::unexpected(config.error());
  auto cache = base(env, "XDG_CACHE_HOME", ".cache");
  if (!cache) return std::unexpected(cache.error());
  Folders f;
  f.app_data = *data / identifier;
  f.local_data = *data / identifier;
  f.config = *config / identifier;
  f.cache = *cache / identifier;
  f.log = f.local_data / "logs";
  return f;
}

}  // namespace shell
