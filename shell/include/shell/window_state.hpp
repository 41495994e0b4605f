#pragma once
// The window-state plug-in: keeps chosen windows' size, place, maximised and
// full-screen state in one file of the configuration folder and brings them
// back when those windows are created.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace shell::window_state {

// What a save or restore covers (the bits are part of the pages' interface).
enum Flags : std::uint32_t {
  SIZE = 1,
  POSITION = 2,
  MAXIMIZED = 4,
  VISIBLE = 8,
  DECORATIONS = 16,
  FULLSCREEN = 32,
  ALL = 63,
};

// One window: outer position and inner size in physical pixels.
struct Kept {
  int x = 0, y = 0, width = 0, height = 0;
  bool maximized = false, fullscreen = false;
  bool operator==(const Kept&) const = default;
};
using KeptMap = std::map<std::string, Kept, std::less<>>;

struct Options {
  std::function<bool(std::string_view label)> filter = [](std::string_view) { return true; };
  std::uint32_t flags = ALL;
  std::string filename = ".window-state.json";
};

Plugin plugin(Options options = {});

// Writes the kept windows' state with these flags (main thread or any).
std::expected<void, std::string> save(App& app, std::uint32_t flags);
// Brings one window's kept state back.
std::expected<void, std::string> restore(App& app, const std::string& label, std::uint32_t flags);
// The state file's path.
std::expected<std::filesystem::path, std::string> file_path(App& app);

// The file's text form, and reading it back.
std::string to_text(const KeptMap& kept);
std::expected<KeptMap, std::string> from_text(std::string_view text);

// What loading the file found. A file that cannot be read or understood is
// renamed to a new, timed name and loading goes on with nothing kept.
struct Loaded {
  KeptMap kept;
  std::optional<std::filesystem::path> set_aside;
  std::optional<std::string> problem;
  bool writable = true;  // false when a bad file could not be set aside
};
Loaded load(const std::filesystem::path& file, std::chrono::system_clock::time_point now);

// Replaces `file` atomically with `text`: a sibling temporary file, flushed,
// renamed over the target, readable by the user only.
std::expected<void, std::string> replace_file(const std::filesystem::path& file, std::string_view text);

}  // namespace shell::window_state
