#pragma once
// The tray host: one status-area indicator per id, through the app-indicator
// library loaded at run time. The library takes icon names, not pixels, so
// every image is written as a PNG under a new name in a private folder.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/window.hpp"

namespace shell {
class App;
}

namespace shell::tray {

// The library names tried in order.
std::vector<std::string> library_names();

struct MenuItem {
  std::string id;    // empty for a separator
  std::string text;
  bool separator = false;
};
using Menu = std::vector<MenuItem>;

// A menu item needs an id and a text; a separator needs neither.
std::expected<MenuItem, std::string> item(std::string id, std::string text);
MenuItem separator();

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };
enum class IconEventKind { Click, DoubleClick, Enter, Move, Leave };
struct IconEvent {
  IconEventKind kind = IconEventKind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct Options {
  std::string id;
  Icon image;
  std::string title;  // hosts show it where a tooltip would be
  Menu menu;
  // On the main thread.
  std::function<void(App&, const std::string& item_id)> on_menu;
  std::function<void(App&, const IconEvent&)> on_icon;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  // Any thread. The image is on disk when this answers; the indicator takes
  // its new name on the main thread.
  virtual std::expected<void, std::string> set_image(const Icon& image) = 0;
  // Any thread; waits for the main thread.
  virtual std::expected<void, std::string> set_menu(const Menu& menu) = 0;
  // The PNG the indicator names now.
  virtual std::string image_path() const = 0;
  // Hands an icon event to the handler, as a host would.
  virtual void icon_event(const IconEvent& event) = 0;
};

// Main thread. Fails when no library name loads, the image cannot be written
// or an icon with that id exists.
std::expected<std::shared_ptr<TrayIcon>, std::string> build(App& app, Options options);
std::shared_ptr<TrayIcon> by_id(std::string_view id);
// Main thread, at exit: the indicators go, and their image folders.
void remove_all();

// The PNG form of an RGBA image.
std::expected<std::vector<unsigned char>, std::string> png(const Icon& image);

}  // namespace shell::tray
