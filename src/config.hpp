// The application configuration: identity, package information, the main
// window, build settings, bundle, security and the updater. Build-time
// constants; nothing changes them at run time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nupi::config {

struct Version {
  unsigned major = 0, minor = 0, patch = 0;
  bool operator==(const Version&) const = default;
};

// "major.minor.patch" with plain decimal parts; nothing for anything else.
constexpr std::optional<Version> parse_version(std::string_view s) {
  Version v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t i = 0;
  for (std::size_t p = 0; p < 3; ++p) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    if (s[i] == '0' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') return std::nullopt;
    unsigned n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n > 100'000'000) return std::nullopt;
      n = n * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    *parts[p] = n;
    if (p < 2) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return v;
}

// Identity.
inline constexpr std::string_view PRODUCT_NAME = "Nupi";
inline constexpr std::string_view BINARY_NAME = "nupi";
extern const std::string_view VERSION;
inline constexpr std::string_view IDENTIFIER = "io.nupi.desktop";

// Package information.
struct Package {
  std::string_view name;
  Version version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};
const Package& package();

struct Colour {
  std::uint8_t r, g, b, a;
};

// The one window the configuration declares.
struct MainWindow {
  std::string_view label = "main";
  std::string_view url = "index.html";
  bool create = true;
  std::string_view title = PRODUCT_NAME;
  double width = 1100, height = 720;
  double min_width = 720, min_height = 520;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool focus = true, focusable = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  Colour background{0x1c, 0x1b, 0x19, 0xff};
  std::string_view background_throttling = "disabled";
  bool drag_drop = true;
  bool incognito = false;
  bool zoom_hotkeys = false;
  bool javascript_disabled = false;
  bool use_https_scheme = false;
  bool browser_extensions = false;
  bool general_autofill = true;
  std::string_view title_bar_style = "Overlay";  // read on macOS only
  bool hidden_title = true;                      // read on macOS only
};
const MainWindow& main_window();

// Build settings.
inline constexpr std::string_view FRONTEND_DIST = "../dist";
inline constexpr std::string_view DEV_URL = "http://127.0.0.1:1430";  // development builds only
inline constexpr bool GTK_APP_ID = false;

inline constexpr std::array<std::string_view, 5> BUNDLE_ICONS = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};

// Security: no content-security policy, no local-file protocol, no isolation.
inline constexpr std::optional<std::string_view> CSP = std::nullopt;
inline constexpr bool ASSET_PROTOCOL = false;
inline constexpr bool ISOLATION = false;

// The updater plug-in.
extern const std::string_view UPDATE_SERVER;  // https origin
extern const std::string_view UPDATER_PUBKEY;  // Base64 of a minisign public-key file
inline constexpr std::string_view UPDATE_PATH = "/updates/{{target}}/{{arch}}/{{current_version}}";
// The one endpoint template.
std::string_view update_endpoint();
// The deep link of the outside assistant in the opener's command scope.
extern const std::string_view ASSISTANT_LINK;

// The default window icon: 32 x 32 RGBA.
inline constexpr int ICON_SIZE = 32;
std::span<const std::uint8_t, 4096> default_icon();

// The whole configuration as one document, keys in a fixed order.
nlohmann::ordered_json document();

}  // namespace nupi::config
