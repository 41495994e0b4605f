// Where the pill sits: the layout records its page reports, a monitor's work
// area, the four dock anchors, the nearest edge to a point, the frame a drop
// slides to and the frame of a docked pill. Pure functions over doubles in
// logical desktop pixels; boxes inside a Layout are in the pill window's own
// coordinates.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pill {

using Json = nlohmann::ordered_json;

// The edge the pill is docked to; the order is the tie-break order.
enum class Spot { Bottom, Top, Left, Right };
inline constexpr Spot SPOTS[] = {Spot::Bottom, Spot::Top, Spot::Left, Spot::Right};

std::string_view name(Spot s);

struct Box {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Box&) const = default;
};

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct Screen;

// The page's report of its own layout.
struct Layout {
  std::uint64_t revision = 0;
  Spot spot = Spot::Bottom;
  std::optional<Box> meter, bar, grip;
  std::optional<Point> grab;
  double w = 0, h = 0;

  // The window frame of a docked pill, of the layout's own size. On the
  // side edges the meter's centre sits on the anchor.
  Box dock(const Screen& screen) const;
  // Whether a point in window coordinates touches the meter zone: the meter
  // grown by 6 px on the three sides that do not face the docked edge.
  bool reached_meter(double px, double py) const;
  bool operator==(const Layout&) const = default;
};

// A monitor's work area; scale is carried for the window work, not used here.
struct Screen {
  double x = 0, y = 0, w = 0, h = 0, scale = 1;
  // The same monitor only when all five numbers are equal.
  bool operator==(const Screen&) const = default;

  Point anchor(Spot s) const;
  // The spot whose anchor is nearest; ties go to the earlier spot.
  Spot nearest(double px, double py) const;
  // The frame a pill of w × h takes at the end of a slide onto the spot.
  Box slide_to(Spot s, double pw, double ph) const;
  // The edge guide's frame, centred on the spot's anchor.
  Box guide(Spot s) const;
};

// The layout a newly built pill starts with: 44 × 8 across the bottom or
// top edge, 8 × 44 on a side, revision 0, the meter covering the window.
Layout first_layout(Spot s);
// Where a new pill is built: docked on its monitor, or at (0, 0) with the
// layout's size when no monitor is known.
Box first_frame(const Layout& first, const std::optional<Screen>& on);

// The readers, with the JSON reader's wording ("missing field `h`",
// "unknown variant `Bottom`, ..."). Box and Point also take the array form.
std::expected<Spot, std::string> read_spot(const Json& v);
std::expected<Box, std::string> read_box(const Json& v);
std::expected<Point, std::string> read_point(const Json& v);
std::expected<Layout, std::string> read_layout(const Json& v);
// Strict JSON text (a key twice is refused) read as a Layout.
std::expected<Layout, std::string> parse_layout(std::string_view text);

// The spot argument of pill_shown: absent gives bottom.
std::expected<Spot, std::string> spot_arg(const std::optional<std::string>& given);

// The window size pill_size applies: width 8..800, height 8..560.
inline constexpr double MIN_SIDE = 8, MAX_WIDTH = 800, MAX_HEIGHT = 560;

struct SizeRequest {
  Layout layout;          // the given layout, its w × h replaced by the clamped size
  bool positive = false;  // width and height above 0, as received
};
// The page's own w and h are not used; an absent or null layout is the default.
std::expected<SizeRequest, std::string> size_request(double width, double height, const std::optional<Json>& layout);

// A window side in whole pixels: the ceiling, saturated to int32, NaN as 0.
std::int32_t pixels(double side);

}  // namespace pill
