// A clipboard image pasted into the notes editor: the main web view
// remembers the user's Ctrl+V, and `read` answers the image only for such a
// gesture made within the last second in the focused main window showing
// our own pages.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace notes_clipboard {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Managed state: the moment of the last paste gesture on the main web view.
struct PasteGesture {
  std::mutex lock;
  std::optional<Clock::time_point> at;
};

// Image data above this is refused.
inline constexpr std::size_t IMAGE_LIMIT = 26'214'400;
inline constexpr auto GESTURE_WINDOW = std::chrono::seconds(1);
inline constexpr auto READ_WAIT = std::chrono::seconds(3);

inline constexpr const char* TOO_LARGE = "clipboard image exceeds the attachment limit";
inline constexpr const char* NO_ANSWER = "clipboard did not answer";
inline constexpr const char* CANCELLED = "clipboard read was cancelled";

// GDK's key value "v" and the modifier bits the gesture looks at (Super may
// arrive as either its own bit or Mod4, depending on the keymap).
inline constexpr std::uint32_t KEY_V = 0x76;
inline constexpr std::uint32_t SHIFT = 1u << 0, CONTROL = 1u << 2, ALT = 1u << 3, MOD4 = 1u << 6,
                               SUPER = 1u << 26;

// Ctrl+V and nothing else of Shift, Alt and Super; Caps and Num Lock don't
// matter (Caps Lock turns the key value into "V").
constexpr bool is_paste_gesture(std::uint32_t keyval, std::uint32_t state) {
  return keyval == KEY_V && (state & (SHIFT | CONTROL | ALT | MOD4 | SUPER)) == CONTROL;
}

// The address is one of our own pages: the origin exactly, or followed by
// "/", "?" or "#" (never a longer host that merely starts the same).
bool own_origin(std::string_view uri);

// Takes the gesture out (leaving none) and says whether it is fresh.
bool take_fresh(PasteGesture& g, Clock::time_point now);

// Manages an empty PasteGesture and watches the main web view's key presses;
// without a main window it does nothing.
void install(shell::App& app);

// The answer of read_notes_clipboard for a call from `window`: empty, or the
// format code (0 PNG, 1 JPEG) followed by the image data; else an error text.
std::expected<Bytes, std::string> read(shell::App& app, const std::string& window);

}  // namespace notes_clipboard
