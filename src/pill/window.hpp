// The pill window: built once, hidden, shown only once its page has reset
// and reported a positive size; docked to an edge of the monitor under the
// pointer. Everything here runs on the main thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "pill/gate.hpp"
#include "pill/geometry.hpp"
#include "pill/scripts.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"

namespace pill {

inline constexpr const char* LABEL = "pill";
inline constexpr const char* NOT_BUILT = "the pill window would not build";

// The small floating windows (the pill, its guides, the captions strip):
// hidden at first, frameless, clear, above every window on every desktop,
// out of the taskbar, never taking the focus.
shell::WindowOptions floating(std::string label, std::string url, const Box& frame);

shell::WindowOptions window_options(const Layout& first, const Box& frame, bool meeting, bool local_hover);

// A monitor's work area in logical pixels, with its scale.
Screen screen_of(const shell::Monitor& m);
// The monitor at the pointer, else the primary one, else none.
std::optional<Screen> screen(shell::App& app, std::optional<Point> at);

// Builds, shows or hides the pill; true when it stays or becomes wanted
// with a window.
std::expected<bool, std::string> shown(shell::App& app, bool on, Spot spot, bool meeting);
// Shows or hides the window as the gate asks; the caller holds GATE.
std::expected<void, std::string> present(const shell::Window& w, Gate& gate);
// Moves the window, resizing it first when asked.
void place(const shell::Window& w, const Box& frame, bool resize);

// Ends the hover thread and waits for it; called once the main loop ended.
void stop();

}  // namespace pill
