#pragma once
// Windows by label. Every operation may be called from any thread: it is
// posted to the GTK main loop and awaited. Positions and sizes are physical
// pixels (logical pixels times the window's scale factor).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/types.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;

namespace shell {

class App;

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0xff;
};

// Raw RGBA pixels, rows top to bottom, 4 bytes a pixel.
struct Icon {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

struct WindowOptions {
  std::string label;
  // Page path inside the compiled-in page set ("index.html", "/pill.html"),
  // or a full URL. Pages are served from ORIGIN.
  std::string url = "index.html";
  // Run in the top frame before the page's own scripts, after the shell's
  // and the plug-ins' init scripts.
  std::vector<std::string> init_scripts;

  std::string title;  // empty: the product name
  std::optional<Icon> icon;  // unset: the app's default icon
  // Logical pixels.
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false;

  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;        // take the input focus when shown
  bool focusable = true;    // may ever take the input focus
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  // Shown by the window and its web view before the page paints.
  std::optional<Rgba> background_color;
  // False: the page runs at full speed while hidden or covered.
  bool background_throttling = false;
  bool drag_drop = true;
  bool zoom_hotkeys = false;
  std::optional<bool> devtools;  // unset: on in test builds, off otherwise
  // Label of the window this one stays above (transient for).
  std::optional<std::string> parent;
};

// The settings of the main window.
WindowOptions main_window_options(std::string title = "Nupi");

struct PhysicalPosition {
  int x = 0, y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  int width = 0, height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

// A monitor as the platform lists it; work area = the part without panels.
struct Monitor {
  std::string name;  // the connector or model, empty when unknown
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_position;
  PhysicalSize work_size;
  double scale = 1.0;
};

// The pointer in the desktop's root coordinates (logical pixels) and
// whether the primary button is held.
struct PointerState {
  double x = 0, y = 0;
  bool primary = false;
};

enum class WindowEventKind {
  Resized,         // size holds the new inner size
  Moved,           // position holds the new outer position
  CloseRequested,  // call prevent_close() to keep the window
  Destroyed,
  Focused,
  Unfocused,
  ScaleChanged,
};

class WindowEvent {
 public:
  WindowEvent(WindowEventKind kind, std::string label) : kind_(kind), label_(std::move(label)) {}
  WindowEventKind kind() const { return kind_; }
  const std::string& label() const { return label_; }
  PhysicalPosition position;
  PhysicalSize size;
  double scale = 1.0;
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  WindowEventKind kind_;
  std::string label_;
  bool prevented_ = false;
};

// A handle by label; cheap to copy. Once the window is gone every call
// answers the error "window not found: <label>".
class Window {
 public:
  Window(App& app, std::string label) : app_(&app), label_(std::move(label)) {}

  const std::string& label() const { return label_; }
  App& app() const { return *app_; }

  std::expected<void, std::string> show() const;
  std::expected<void, std::string> hide() const;
  std::expected<void, std::string> set_focus() const;
  std::expected<void, std::string> unminimize() const;
  std::expected<void, std::string> minimize() const;
  std::expected<void, std::string> maximize() const;
  std::expected<void, std::string> unmaximize() const;
  std::expected<void, std::string> set_fullscreen(bool on) const;
  std::expected<void, std::string> set_always_on_top(bool on) const;
  std::expected<void, std::string> set_skip_taskbar(bool on) const;
  std::expected<void, std::string> set_title(const std::string& title) const;
  std::expected<void, std::string> set_ignore_cursor_events(bool on) const;

  std::expected<bool, std::string> is_visible() const;
  std::expected<bool, std::string> is_minimized() const;
  std::expected<bool, std::string> is_maximized() const;
  std::expected<bool, std::string> is_fullscreen() const;
  std::expected<bool, std::string> is_focused() const;

  std::expected<double, std::string> scale_factor() const;
  std::expected<PhysicalPosition, std::string> outer_position() const;
  std::expected<PhysicalPosition, std::string> inner_position() const;
  std::expected<PhysicalSize, std::string> inner_size() const;
  // 0 × 0 until the window system has first put the window on screen.
  std::expected<PhysicalSize, std::string> outer_size() const;
  // The monitor holding most of the window; nothing when it is on none.
  std::expected<std::optional<Monitor>, std::string> current_monitor() const;
  // The outer (frame) position.
  std::expected<void, std::string> set_position(PhysicalPosition p) const;
  std::expected<void, std::string> set_size(PhysicalSize s) const;  // inner size

  // Asks to close: the close-requested handlers may keep the window.
  std::expected<void, std::string> close() const;
  // Destroys at once, without asking.
  std::expected<void, std::string> destroy() const;
  // Loads the page again.
  std::expected<void, std::string> reload() const;
  // Lets the window manager move the window with the pointer (primary
  // button held).
  std::expected<void, std::string> start_dragging() const;

  // Runs JavaScript in the page without waiting for its result.
  std::expected<void, std::string> eval(const std::string& script) const;
  // Emits an event to this window only.
  void emit(const std::string& event, const Json& payload) const;

  // Runs `fn` on the GTK main thread with the window's WebKit web view and
  // waits for it. The view belongs to the window: use it only inside `fn`
  // (connect handlers there; they run on the main thread too).
  std::expected<void, std::string> with_web_view(const std::function<void(WebKitWebView*)>& fn) const;
  // The same for the toolkit window itself: window-manager hints that the
  // options do not cover (type hint, geometry hints). A hidden window is
  // realized already, so its drawing window exists inside `fn`.
  std::expected<void, std::string> with_gtk_window(const std::function<void(GtkWindow*)>& fn) const;

 private:
  App* app_;
  std::string label_;
};

}  // namespace shell
