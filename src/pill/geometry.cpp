/*
 * Places the pill on a monitor and reads the page's JSON records. Screen::anchor is the base of
 * all placement: nearest, slide_to, guide and Layout::dock each start from it, so a changed inset
 * moves them together. The readers build on one another, from read_spot, read_box and read_point
 * up to read_layout, which parse_layout and size_request use; a bad value comes back as an error
 * string instead of a half-filled record. No state is kept between calls.
 */
#include "pill/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/records.hpp"

namespace pill {

namespace {

using base::records::Err;
using base::records::Fields;

// Insets of the anchors: the guide's half-depth 4 beyond the pill's own
// margin, 14 from the bottom and top edges, 8 from the sides.
constexpr double EDGE = 14, SIDE = 8, HALF = 4;
// A drop ends a guide's half-width further in from a side edge.
constexpr double SLIDE_IN = 12;
// Half of GUIDE_SHORT equals SLIDE_IN, so on a side edge a dropped pill starts exactly where the
// guide ends.
constexpr double GUIDE_LONG = 64, GUIDE_SHORT = 24;

// A missing key and an explicit null both give an empty optional without an error; a value that is
// present must be a valid box.
std::expected<std::optional<Box>, std::string> maybe_box(const Fields& f, std::string_view key) {
  const Json* v = f.at(key);
  if (!v || v->is_null()) return std::optional<Box>{};
  TAKE(b, read_box(*v));
  return std::optional<Box>(b);
}

}  // namespace

std::string_view name(Spot s) {
  switch (s) {
    case Spot::Bottom: return "bottom";
    case Spot::Top: return "top";
    case Spot::Left: return "left";
    case Spot::Right: return "right";
  }
  return "bottom";
}

// On a work area of 1920 × 1080 at (0, 0), Bottom gives (960, 1062), 18 above the edge, and Left
// gives (12, 540).
Point Screen::anchor(Spot s) const {
  switch (s) {
    case Spot::Bottom: return {x + w / 2, y + h - EDGE - HALF};
    case Spot::Top: return {x + w / 2, y + EDGE + HALF};
    case Spot::Left: return {x + SIDE + HALF, y + h / 2};
    case Spot::Right: return {x + w - SIDE - HALF, y + h / 2};
  }
  return {};
}

Spot Screen::nearest(double px, double py) const {
  Spot best = Spot::Bottom;
  Point a = anchor(best);
  double least = std::hypot(px - a.x, py - a.y);
  for (Spot s : {Spot::Top, Spot::Left, Spot::Right}) {
    a = anchor(s);
    double d = std::hypot(px - a.x, py - a.y);
    // The strict comparison keeps the earlier spot on a tie: at the centre of a 1000 × 1000
    // screen, Bottom and Top are both 482 away and Bottom stays.
    if (d < least) {
      least = d;
      best = s;
    }
  }
  return best;
}

Box Screen::slide_to(Spot s, double pw, double ph) const {
  Point a = anchor(s);
  switch (s) {
    // The pill's lower side lands HALF below the anchor, thus EDGE above the work area's end, the
    // same place dock gives for an equal size.
    case Spot::Bottom: return {a.x - pw / 2, a.y - (ph - HALF), pw, ph};
    case Spot::Top: return {a.x - pw / 2, a.y - HALF, pw, ph};
    case Spot::Left: return {a.x + SLIDE_IN, a.y - ph / 2, pw, ph};
    case Spot::Right: return {a.x - SLIDE_IN - pw, a.y - ph / 2, pw, ph};
  }
  return {};
}

Box Screen::guide(Spot s) const {
  Point a = anchor(s);
  bool across = s == Spot::Bottom || s == Spot::Top;
  double gw = across ? GUIDE_LONG : GUIDE_SHORT, gh = across ? GUIDE_SHORT : GUIDE_LONG;
  return {a.x - gw / 2, a.y - gh / 2, gw, gh};
}

// Without a meter no point counts as reached. The ranges are half-open: a 44 × 8 meter at (0, 0)
// docked at the bottom accepts x from -6 up to but not including 50, and y from -6 up to but not
// including 8.
bool Layout::reached_meter(double px, double py) const {
  if (!meter) return false;
  const Box& m = *meter;
  double x0 = m.x - 6, x1 = m.x + m.w + 6, y0 = m.y - 6, y1 = m.y + m.h + 6;
  switch (spot) {
    case Spot::Bottom: y1 = m.y + m.h; break;
    case Spot::Top: y0 = m.y; break;
    case Spot::Left: x0 = m.x; break;
    case Spot::Right: x1 = m.x + m.w; break;
  }
  return px >= x0 && px < x1 && py >= y0 && py < y1;
}

Box Layout::dock(const Screen& screen) const {
  Point a = screen.anchor(spot);
  switch (spot) {
    case Spot::Bottom: return {a.x - w / 2, a.y + HALF - h, w, h};
    case Spot::Top: return {a.x - w / 2, a.y - HALF, w, h};
    case Spot::Left:
    case Spot::Right:
      // The meter's offset inside the window is taken out, so the meter stays on the anchor when
      // the window around it changes size. Without a meter the window's near side is put HALF from
      // the anchor, towards the inside of the screen.
      if (meter) return {a.x - (meter->x + meter->w / 2), a.y - (meter->y + meter->h / 2), w, h};
      return {spot == Spot::Left ? a.x + HALF : a.x - (HALF + w), a.y - h / 2, w, h};
  }
  return {};
}

Layout first_layout(Spot s) {
  bool across = s == Spot::Bottom || s == Spot::Top;
  double w = across ? 44 : 8, h = across ? 8 : 44;
  // With the meter filling the window, dock's centring on the side edges becomes plain centring of
  // the window: 8 × 44 on the left starts 8 from the edge.
  return Layout{.spot = s, .meter = Box{0, 0, w, h}, .w = w, .h = h};
}

Box first_frame(const Layout& first, const std::optional<Screen>& on) {
  return on ? first.dock(*on) : Box{0, 0, first.w, first.h};
}

std::expected<Spot, std::string> read_spot(const Json& v) {
  // A unit variant may also come as an object with its name as the only key.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return spot_arg(v.begin().key());
  if (!v.is_string()) return Err(fmt::format("invalid type: {}, expected enum Spot", base::records::shown(v)));
  return spot_arg(v.get<std::string>());
}

std::expected<Spot, std::string> spot_arg(const std::optional<std::string>& given) {
  if (!given) return Spot::Bottom;
  // The match is exact and case-sensitive, so "Bottom" is refused.
  for (Spot s : SPOTS)
    if (*given == name(s)) return s;
  return Err(fmt::format("unknown variant `{}`, expected one of `bottom`, `top`, `left`, `right`", *given));
}

std::expected<Box, std::string> read_box(const Json& v) {
  Fields f(v, "Box", {"x", "y", "w", "h"});
  if (auto s = f.shape(); !s) return Err(s.error());
  TAKE(x, f.number("x"));
  TAKE(y, f.number("y"));
  TAKE(w, f.number("w"));
  TAKE(h, f.number("h"));
  return Box{x, y, w, h};
}

std::expected<Point, std::string> read_point(const Json& v) {
  Fields f(v, "Point", {"x", "y"});
  if (auto s = f.shape(); !s) return Err(s.error());
  TAKE(x, f.number("x"));
  TAKE(y, f.number("y"));
  return Point{x, y};
}

std::expected<Layout, std::string> read_layout(const Json& v) {
  Fields f(v, "Layout", {"revision", "spot", "meter", "bar", "grip", "grab", "w", "h"}, 0);
  if (auto s = f.shape(); !s) return Err(s.error());
  Layout l;
  TAKE(revision, f.maybe_unsigned("revision", std::numeric_limits<std::uint64_t>::max(), "u64"));
  l.revision = revision.value_or(0);
  // An absent or null spot keeps the default, Bottom; the same goes for grab below, which stays
  // empty.
  if (const Json* s = f.at("spot"); s && !s->is_null()) {
    TAKE(spot, read_spot(*s));
    l.spot = spot;
  }
  TAKE(meter, maybe_box(f, "meter"));
  l.meter = meter;
  TAKE(bar, maybe_box(f, "bar"));
  l.bar = bar;
  TAKE(grip, maybe_box(f, "grip"));
  l.grip = grip;
  if (const Json* g = f.at("grab"); g && !g->is_null()) {
    TAKE(grab, read_point(*g));
    l.grab = grab;
  }
  TAKE(w, f.maybe_number("w"));
  // The sizes are taken as given, without a range check; the limits are applied in size_request.
  l.w = w.value_or(0);
  TAKE(h, f.maybe_number("h"));
  l.h = h.value_or(0);
  return l;
}

std::expected<Layout, std::string> parse_layout(std::string_view text) {
  TAKE(v, base::records::parse(text));
  return read_layout(v);
}

std::expected<SizeRequest, std::string> size_request(double width, double height, const std::optional<Json>& layout) {
  SizeRequest r;
  if (layout && !layout->is_null()) {
    TAKE(l, read_layout(*layout));
    r.layout = l;
  }
  // Judged on the raw sides, before the clamp hides a zero: 900 × 0 becomes 800 × 8 with positive
  // false.
  r.positive = width > 0 && height > 0;
  // min before max: a NaN side, which no JSON number gives, ends at the cap.
  r.layout.w = std::max(MIN_SIDE, std::min(MAX_WIDTH, width));
  r.layout.h = std::max(MIN_SIDE, std::min(MAX_HEIGHT, height));
  return r;
}

std::int32_t pixels(double side) {
  // NaN fails both comparisons below and would reach the cast, so it is caught first.
  if (std::isnan(side)) return 0;
  double c = std::ceil(side);
  // Converting a double outside the int32 range is undefined behaviour, so both ends are cut off
  // before the cast. An ordinary side rounds up: 7.2 gives 8.
  if (c >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (c <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(c);
}

}  // namespace pill
