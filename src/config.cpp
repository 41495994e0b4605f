/*
 * Defines the build-time settings and gathers them into one JSON document. The package, main
 * window, update address and icon are function-local statics, built on first use and unchanged
 * afterwards, so the references and views handed out stay valid while the program runs normally.
 * document() reads them through the same accessors and builds a new value on each call.
 */
#include "config.hpp"

#include <cmath>
#include <string>

#include "build_settings.hpp"

namespace nupi::config {

const std::string_view VERSION = NUPI_BUILD_VERSION;
const std::string_view UPDATE_SERVER = NUPI_BUILD_UPDATE_SERVER;
const std::string_view UPDATER_PUBKEY = NUPI_BUILD_UPDATER_PUBKEY;
const std::string_view ASSISTANT_LINK = NUPI_BUILD_ASSISTANT_LINK;

// package() dereferences the parse result without a test, and this check is what makes that valid.
// For example, "1.2.3" passes, while "1.2" and "1.02.3" stop the build.
static_assert(parse_version(NUPI_BUILD_VERSION).has_value(), "the version must be major.minor.patch");
static_assert(std::string_view(NUPI_BUILD_UPDATER_PUBKEY).size() == 152);

const Package& package() {
  // Values go to the members of Package by position, so the two orders must agree. The escaped
  // bytes are a UTF-8 dash, and the space after them ends the last hex escape.
  static const Package p{
      PRODUCT_NAME,
      *parse_version(NUPI_BUILD_VERSION),
      "Nupi",
      "Nupi \xE2\x80\x94 meeting notes on a laptop",
      "desktop",
  };
  return p;
}

const MainWindow& main_window() {
  static const MainWindow w{};
  return w;
}

std::string_view update_endpoint() {
  // The joined string has to be static because the caller gets only a view of it. The double-brace
  // placeholders of UPDATE_PATH stay in the text as written.
  static const std::string e = std::string(UPDATE_SERVER) + std::string(UPDATE_PATH);
  return e;
}

namespace {

// The product mark: a warm disc with a lighter ring, on transparency, drawn
// once with smooth edges.
std::array<std::uint8_t, 4096> draw_icon() {
  std::array<std::uint8_t, 4096> px{};
  // The middle of the pixel indices 0 to 31, which makes the disc symmetrical.
  constexpr double c = 15.5;
  for (int y = 0; y < ICON_SIZE; ++y) {
    for (int x = 0; x < ICON_SIZE; ++x) {
      const double dx = x - c, dy = y - c;
      const double d2 = dx * dx + dy * dy;
      const double r = std::sqrt(d2);
      // The distance to the rim serves as the opacity over the last pixel. At x = 1, y = 15, r is
      // about 14.51, so edge is about 0.49 and the stored alpha is 125; one pixel further in, edge
      // exceeds 1 and alpha is 255.
      const double edge = 15.0 - r;  // > 0 inside
      double alpha = edge >= 1 ? 1 : (edge <= 0 ? 0 : edge);
      const bool ring = r > 11.0;
      auto* p = &px[static_cast<std::size_t>((y * ICON_SIZE + x) * 4)];
      // The colour is not multiplied by alpha. Pixels outside the disc carry the ring colour too,
      // with alpha 0.
      p[0] = ring ? 0xf2 : 0xe0;
      p[1] = ring ? 0xb8 : 0x7a;
      p[2] = ring ? 0x6b : 0x3c;
      p[3] = static_cast<std::uint8_t>(alpha * 255.0 + 0.5);
    }
  }
  return px;
}

}  // namespace

std::span<const std::uint8_t, 4096> default_icon() {
  static const std::array<std::uint8_t, 4096> icon = draw_icon();
  return icon;
}

nlohmann::ordered_json document() {
  const auto& w = main_window();
  const auto& p = package();
  // The library turns a braced list into an object when every item is a pair that starts with a
  // string. The four background numbers do not fit that pattern and become an array.
  nlohmann::ordered_json win = {
      {"label", w.label},
      {"url", w.url},
      {"create", w.create},
      {"title", w.title},
      {"width", w.width},
      {"height", w.height},
      {"minWidth", w.min_width},
      {"minHeight", w.min_height},
      {"center", w.center},
      {"resizable", w.resizable},
      {"maximizable", w.maximizable},
      {"minimizable", w.minimizable},
      {"closable", w.closable},
      {"fullscreen", w.fullscreen},
      {"maximized", w.maximized},
      {"focus", w.focus},
      {"focusable", w.focusable},
      {"visible", w.visible},
      {"decorations", w.decorations},
      {"transparent", w.transparent},
      {"shadow", w.shadow},
      {"alwaysOnTop", w.always_on_top},
      {"alwaysOnBottom", w.always_on_bottom},
      {"visibleOnAllWorkspaces", w.visible_on_all_workspaces},
      {"contentProtected", w.content_protected},
      {"skipTaskbar", w.skip_taskbar},
      {"backgroundColor", {w.background.r, w.background.g, w.background.b, w.background.a}},
      {"backgroundThrottling", w.background_throttling},
      {"dragDropEnabled", w.drag_drop},
      {"incognito", w.incognito},
      {"zoomHotkeysEnabled", w.zoom_hotkeys},
      {"javascriptDisabled", w.javascript_disabled},
      {"useHttpsScheme", w.use_https_scheme},
      {"browserExtensionsEnabled", w.browser_extensions},
      {"generalAutofillEnabled", w.general_autofill},
      {"titleBarStyle", w.title_bar_style},
      {"hiddenTitle", w.hidden_title},
  };
  nlohmann::ordered_json icons = nlohmann::ordered_json::array();
  for (auto i : BUNDLE_ICONS) icons.push_back(i);
  return {
      {"productName", PRODUCT_NAME},
      {"mainBinaryName", BINARY_NAME},
      {"version", VERSION},
      {"identifier", IDENTIFIER},
      {"package",
       {{"name", p.name},
        {"version", std::string(VERSION)},
        {"authors", p.authors},
        {"description", p.description},
        {"packageName", p.package_name}}},
      {"build", {{"frontendDist", FRONTEND_DIST}, {"devUrl", DEV_URL}, {"gtkAppId", GTK_APP_ID}}},
      {"app",
       {{"windows", nlohmann::ordered_json::array({win})},
        {"security", {{"csp", nullptr}, {"assetProtocol", ASSET_PROTOCOL}, {"isolation", ISOLATION}}}}},
      {"bundle", {{"icon", icons}}},
      {"plugins",
       {{"updater",
         {{"endpoints", nlohmann::ordered_json::array({update_endpoint()})}, {"pubkey", UPDATER_PUBKEY}}}}},
  };
}

}  // namespace nupi::config
