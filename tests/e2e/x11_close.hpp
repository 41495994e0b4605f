#pragma once
// The top-level windows of one process on the X display, found the way a
// desktop finds them: through the window manager's client list when one runs
// (the clients sit inside its frames then), else among the root's children.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace nupi::testing {

// The viewable top-level windows whose _NET_WM_PID is `pid`.
std::expected<std::vector<unsigned long>, std::string> visible_windows(pid_t pid);

// Asks those windows to close, the way a title-bar close button does: under
// a window manager the request goes to it (_NET_CLOSE_WINDOW) and it sends
// WM_DELETE_WINDOW to the client; without one the message goes to each
// window directly. Answers the number of windows asked.
std::expected<int, std::string> ask_windows_to_close(pid_t pid);
// The same for one window.
std::expected<void, std::string> ask_window_to_close(unsigned long window);

// What the window manager says of one of its clients; all zero without one.
struct WmView {
  bool managed = false;         // a window manager runs
  bool active = false;          // `window` is its active (focused) window
  long frame_top = 0;           // height of the title bar and frame above it
};
std::expected<WmView, std::string> wm_view(unsigned long window);

// The number of pop-ups (menus, tooltips) on screen: viewable
// override-redirect windows at the top level.
std::expected<int, std::string> popups_shown();

// The colour (0xRRGGBB) on screen at (x, y) inside `window`: what the display
// shows there, not what the program meant to draw.
std::expected<std::uint32_t, std::string> screen_pixel(unsigned long window, int x, int y);

// Whether the window asks for attention: the urgency flag of its WM_HINTS.
std::expected<bool, std::string> urgent(unsigned long window);

}  // namespace nupi::testing
