// Toolkit-level touches on the pill's windows: what the window options do
// not cover (type hint, fixed geometry, pass-through input), and the pointer
// with its primary button. Each runs its GTK work on the main thread and
// ignores failures: a window that is gone simply skips it.
#pragma once

#include <optional>

#include "shell/app.hpp"
#include "shell/window.hpp"

namespace pill::imp {

// Never takes the focus; a notification window kept out of taskbar and pager.
void tune(const shell::Window& w);
// Forces the inner size to ceil(w) × ceil(h) logical pixels.
void size(const shell::Window& w, double width, double height);
// Moves the top-left corner to (x, y) in logical pixels.
void move(const shell::Window& w, double x, double y);
// Unfocusable and transparent to the pointer.
void guide_input(const shell::Window& w);
// The pointer in logical root coordinates and the primary button.
std::optional<shell::PointerState> pointer(shell::App& app);

}  // namespace pill::imp
