// The quiet-relaunch marker: an idle install writes the version it installs;
// the next start of exactly that version, soon enough, stays in the tray.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace shell {
class App;
}

namespace relaunch {

inline constexpr std::string_view FILE_NAME = "come-back-to-tray";
// A marker this old or older is stale.
inline constexpr std::chrono::seconds FRESH_FOR{1200};
// A bigger marker, or anything but a regular file, is not read.
inline constexpr std::uintmax_t MAX_BYTES = 4096;

std::optional<std::filesystem::path> quietly_path(shell::App& app);

// Reads and always deletes the marker at `path`; true when it was fresh at
// `now` and names `version` (surrounding white space ignored).
bool came_back_quietly_at(const std::filesystem::path& path, std::string_view version,
                          std::chrono::system_clock::time_point now);
bool came_back_quietly(shell::App& app);

// Writes the marker (folder 0700, file 0600), replacing an earlier one.
// Failures are ignored: the next start then simply shows its window.
void write(const std::filesystem::path& path, std::string_view version);
void remove(shell::App& app);

}  // namespace relaunch
