// Main-window placement: keeps main on a monitor that exists now and has
// the window-state store write where the user left it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
class App;
class Window;
}  // namespace shell

namespace window_place {

// A rectangle in physical pixels.
struct Area {
  std::int32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Area&) const = default;
};

// The platform's unsigned sizes, taken bit for bit.
Area area_of(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h);
// "Area { x: -1920, y: 40, w: 1280, h: 800 }"
std::string to_text(const Area& a);

// Where the window should go; nothing when it stays where it is.
std::optional<Area> placed(const Area& window, const std::vector<Area>& monitors, std::int32_t depth);
// The probe depth for a scale factor (24 when it cannot be read).
std::int32_t depth_for(std::optional<double> scale);

extern std::atomic<bool> JUDGED;
extern std::atomic<std::uint64_t> LATEST;

// What keep_on_screen reads and asks of the window.
struct Target {
  std::function<std::expected<bool, std::string>()> is_fullscreen;
  std::function<std::expected<std::pair<std::int32_t, std::int32_t>, std::string>()> outer_position;
  std::function<std::expected<std::pair<std::int32_t, std::int32_t>, std::string>()> outer_size;
  std::function<std::expected<std::pair<std::int32_t, std::int32_t>, std::string>()> inner_size;
  std::function<std::expected<std::vector<Area>, std::string>()> monitors;  // work areas
  std::function<std::optional<double>()> scale;
  std::function<void(std::int32_t w, std::int32_t h)> set_inner_size;
  std::function<void(std::int32_t x, std::int32_t y)> set_outer_position;
};
Target target_of(const shell::Window& main);

void keep_on_screen(const Target& main);
void keep_on_screen(const shell::Window& main);
void first_real_size(shell::App& app, std::string_view label);

// Runs `fn` after `delay` (the app's runtime timer in the program).
using Later = std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)>;
inline constexpr std::chrono::milliseconds SETTLE{500};
// Takes the next generation; after SETTLE, `save` runs if no newer move came.
void moved_with(const Later& later, std::function<void()> save);
void moved(const shell::Window& main);

// Size, position, maximised and full screen.
inline constexpr std::uint32_t SAVE_FLAGS = 1 | 2 | 4 | 32;
void save(shell::App& app);

}  // namespace window_place
