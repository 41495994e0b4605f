#pragma once
// The updater plug-in ("updater"). `check` asks the configured update
// server; on this system updates come from the package manager, so
// `download`, `install` and `download_and_install` answer an error.

#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace shell::updater {

inline constexpr std::string_view PLUGIN = "updater";
inline constexpr std::string_view PACKAGE_MANAGER =
    "updates on this system come from the package manager";

struct Config {
  // URL templates with {{target}}, {{arch}} and {{current_version}}.
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of the minisign public-key file
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
};

// An endpoint with its placeholders filled.
std::string fill(std::string_view endpoint, const Config& config);

// null when there is no newer release; else {currentVersion, version, date,
// body, rawJson}; a text when no endpoint gave an answer.
std::expected<Json, std::string> check(const Config& config);

// The update server's answer (a 200) read: null when it names no release
// newer than `current_version`, else as check answers; a text when it is no
// update manifest.
std::expected<Json, std::string> read_manifest(std::string_view body, std::string_view current_version);

Plugin plugin(Config config);

}  // namespace shell::updater
