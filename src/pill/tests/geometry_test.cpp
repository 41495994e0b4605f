// The pill's placement as tables: nearest edge, drop slide, docked frame,
// guide frames, the layout readers and the size pill_size applies.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "pill/geometry.hpp"

namespace {

using namespace pill;

// A second monitor right of a 1920-wide one, raised 50 px, at scale 1.5:
// every formula must add the work area's origin.
constexpr Screen OFFSET{100, 50, 1600, 900, 1.5};
// With no origin and scale 1 the numbers read directly, the centre being (960, 540). A formula
// that forgot the origin would still pass here, so the frame tables below use OFFSET.
constexpr Screen PLAIN{0, 0, 1920, 1080, 1};

// Compares side by side so that a failure names the coordinate that is off, and allows the few
// units of rounding error that a plain == on Box would not.
void expect_box(const Box& got, const Box& want, const std::string& what) {
  EXPECT_DOUBLE_EQ(got.x, want.x) << what;
  EXPECT_DOUBLE_EQ(got.y, want.y) << what;
  EXPECT_DOUBLE_EQ(got.w, want.w) << what;
  EXPECT_DOUBLE_EQ(got.h, want.h) << what;
}

TEST(PillGeometry, NearestAnchor) {
  struct Case {
    const char* what;
    Screen screen;
    double x, y;
    Spot want;
  };
  // Distance is measured to four anchor points, not to the edges: they lie 18 in from the bottom
  // and top and 12 in from the sides. On the 500 × 512 screen the centre is 494 - 256 = 238 from
  // the bottom anchor and 250 - 12 = 238 from the left one, and bottom wins the tie. At 499 wide
  // the left anchor is 237.5 away and wins. Bottom also beats top, and left beats right, when they
  // tie.
  const Case cases[] = {
      {"near the bottom edge", PLAIN, 960, 1060, Spot::Bottom},
      {"near the top edge", PLAIN, 900, 5, Spot::Top},
      {"near the left edge", PLAIN, 3, 500, Spot::Left},
      {"near the right edge", PLAIN, 1915, 600, Spot::Right},
      {"halfway between bottom and top on a wide screen", PLAIN, 960, 540, Spot::Bottom},
      {"left and right tie on a tall screen", Screen{0, 0, 200, 1000, 1}, 100, 500, Spot::Left},
      {"centre with sw = sh - 12 ties bottom and left", Screen{0, 0, 500, 512, 1}, 250, 256, Spot::Bottom},
      {"centre with sw < sh - 12 gives left", Screen{0, 0, 499, 512, 1}, 249.5, 256, Spot::Left},
      {"far left of every screen", PLAIN, -5000, 540, Spot::Left},
      {"far below every screen", PLAIN, 960, 99999, Spot::Bottom},
      {"far above and right", PLAIN, 50000, -400, Spot::Right},
      {"offset monitor, near its left edge", OFFSET, 105, 500, Spot::Left},
      {"offset monitor, near its top edge", OFFSET, 900, 60, Spot::Top},
      {"offset monitor, a point left of it but level with its top", OFFSET, 0, 68, Spot::Left},
      {"a point on the first monitor is nearest the offset one's left", OFFSET, 50, 500, Spot::Left},
      {"a zero-sized screen still has its anchors", Screen{10, 10, 0, 0, 1}, 10, 10, Spot::Left},
  };
  // On the zero-sized screen at (10, 10) the side anchors are 12 away and the other two 18, so
  // left wins through the tie order.
  for (const auto& c : cases) EXPECT_EQ(c.screen.nearest(c.x, c.y), c.want) << c.what;
}

TEST(PillGeometry, SlideTarget) {
  struct Case {
    Spot spot;
    double w, h;
    Box want;
  };
  // OFFSET spans x 100 to 1700 and y 50 to 950, with its centre at (900, 500). A 200 × 40 frame at
  // the bottom gets x = 900 - 100 = 800 and y = 936 - 40 = 896; at the right, x = 1700 - 24 - 200
  // = 1476. A zero size shows the bare point a frame is aligned to, such as (900, 936).
  const Case cases[] = {
      // The bottom edge 14 above the work area's bottom (950 - 14 = 936).
      {Spot::Bottom, 200, 40, {800, 896, 200, 40}},
      {Spot::Top, 200, 40, {800, 64, 200, 40}},
      // 24 in from either side edge.
      {Spot::Left, 200, 40, {124, 480, 200, 40}},
      {Spot::Right, 200, 40, {1476, 480, 200, 40}},
      {Spot::Bottom, 0, 0, {900, 936, 0, 0}},
      {Spot::Right, 0, 0, {1676, 500, 0, 0}},
      {Spot::Left, 8, 44, {124, 478, 8, 44}},
  };
  for (const auto& c : cases)
    expect_box(OFFSET.slide_to(c.spot, c.w, c.h), c.want, std::string(name(c.spot)) + " " + std::to_string(c.w));
}

TEST(PillGeometry, DockedFrame) {
  // Its centre is (10 + 10, 6 + 6) = (20, 12), which is not the centre of the windows below, so
  // docking a side window by its own middle would give other numbers.
  const Box meter{10, 6, 20, 12};
  struct Case {
    const char* what;
    Layout layout;
    Box want;
  };
  // On a side the meter alone sets the corner, as anchor minus meter centre: right gives (1688 -
  // 20, 500 - 12) = (1668, 488), and on the left both window sizes share one corner. Without a
  // meter the window is centred vertically, 16 from the edge and not the 24 of slide_to: 1700 - 16
  // - 200 = 1484.
  const Case cases[] = {
      {"empty layout: centred, 14 above the bottom", Layout{}, {900, 936, 0, 0}},
      {"bottom", Layout{.w = 200, .h = 40}, {800, 896, 200, 40}},
      {"bottom ignores the meter", Layout{.meter = meter, .w = 200, .h = 40}, {800, 896, 200, 40}},
      {"top", Layout{.spot = Spot::Top, .w = 200, .h = 40}, {800, 64, 200, 40}},
      {"top ignores the meter", Layout{.spot = Spot::Top, .meter = meter, .w = 200, .h = 40}, {800, 64, 200, 40}},
      // The meter's centre (20, 12) on the left anchor (112, 500).
      {"left with a meter", Layout{.spot = Spot::Left, .meter = meter, .w = 300, .h = 100}, {92, 488, 300, 100}},
      {"left with a meter, another size", Layout{.spot = Spot::Left, .meter = meter, .w = 8, .h = 44},
       {92, 488, 8, 44}},
      {"left without a meter: 16 from the edge", Layout{.spot = Spot::Left, .w = 200, .h = 40}, {116, 480, 200, 40}},
      {"right with a meter", Layout{.spot = Spot::Right, .meter = meter, .w = 300, .h = 100}, {1668, 488, 300, 100}},
      {"right without a meter: right edge 16 inside", Layout{.spot = Spot::Right, .w = 200, .h = 40},
       {1484, 480, 200, 40}},
      {"a bar or grip is ignored", Layout{.spot = Spot::Left, .bar = meter, .grip = meter, .w = 200, .h = 40},
       {116, 480, 200, 40}},
  };
  for (const auto& c : cases) expect_box(c.layout.dock(OFFSET), c.want, c.what);
}

TEST(PillGeometry, FirstLayoutOfANewPill) {
  struct Case {
    Spot spot;
    Box docked;
  };
  // On a side the meter covers the window, so its centre lands on the anchor.
  const Case cases[] = {
      {Spot::Bottom, {878, 928, 44, 8}},
      {Spot::Top, {878, 64, 44, 8}},
      {Spot::Left, {108, 478, 8, 44}},
      {Spot::Right, {1684, 478, 8, 44}},
  };
  for (const auto& c : cases) {
    Layout l = first_layout(c.spot);
    EXPECT_EQ(l.revision, 0u);
    EXPECT_EQ(l.spot, c.spot);
    // The meter fills the window, 44 × 8 lying or 8 × 44 standing. On the left its centre (4, 22)
    // gives x = 112 - 4 = 108 and y = 500 - 22 = 478.
    EXPECT_EQ(l.meter, (Box{0, 0, l.w, l.h}));
    EXPECT_FALSE(l.bar || l.grip || l.grab);
    expect_box(l.dock(OFFSET), c.docked, std::string(name(c.spot)));
    // first_frame has to agree with dock on a known monitor, or a new window would appear away
    // from its docked place. Without a monitor there is no anchor, so only the size is kept.
    expect_box(first_frame(l, OFFSET), c.docked, std::string(name(c.spot)) + ", built on its monitor");
    expect_box(first_frame(l, std::nullopt), Box{0, 0, l.w, l.h}, std::string(name(c.spot)) + ", no monitor: at (0, 0)");
  }
}

TEST(PillGeometry, GuidesCentredOnAnchors) {
  struct Case {
    Spot spot;
    Box want;
  };
  // Guides lie flat at the bottom and top and stand upright at the sides. The left one starts at
  // 112 - 12 = 100, flush with the work area; the bottom one ends at 920 + 24 = 944, 6 short of
  // its edge.
  const Case cases[] = {
      {Spot::Bottom, {868, 920, 64, 24}},
      {Spot::Top, {868, 56, 64, 24}},
      {Spot::Left, {100, 468, 24, 64}},
      {Spot::Right, {1676, 468, 24, 64}},
  };
  for (const auto& c : cases) {
    expect_box(OFFSET.guide(c.spot), c.want, std::string(name(c.spot)));
    Box g = OFFSET.guide(c.spot);
    Point a = OFFSET.anchor(c.spot);
    // Feeds the centre back into nearest, so the guide that is drawn and the edge that is picked
    // cannot drift apart.
    EXPECT_EQ(OFFSET.nearest(g.x + g.w / 2, g.y + g.h / 2), c.spot) << "a guide's centre picks its own edge";
    EXPECT_DOUBLE_EQ(g.x + g.w / 2, a.x);
    EXPECT_DOUBLE_EQ(g.y + g.h / 2, a.y);
  }
}

TEST(PillGeometry, ReadsLayouts) {
  struct Case {
    const char* text;
    Layout want;
  };
  const Box m{10, 6, 20, 12};
  // Absent fields, nulls and unknown keys leave the defaults. Object keys may come in any order,
  // while an array goes by position (revision, spot, meter, bar, grip, grab, w, h) and may stop
  // early. A spot can also be a one-key map holding null. The largest revision must survive
  // exactly; passing through a double would round it up to 2^64.
  const Case cases[] = {
      {R"({})", Layout{}},
      {R"([])", Layout{}},
      {R"({"zzz":1,"meter":null,"bar":null,"grip":null,"grab":null,"spot":null})", Layout{}},
      {R"({"revision":18446744073709551615,"spot":"right","meter":{"x":10,"y":6,"w":20,"h":12},)"
       R"("bar":[10,6,20,12],"grip":{"h":12,"w":20,"y":6,"x":10},"grab":{"x":3.5,"y":-2},"w":44.25,"h":8})",
       Layout{std::numeric_limits<std::uint64_t>::max(), Spot::Right, m, m, m, Point{3.5, -2}, 44.25, 8}},
      {R"({"spot":"top","grab":[1,2]})", Layout{.spot = Spot::Top, .grab = Point{1, 2}}},
      {R"({"spot":{"left":null}})", Layout{.spot = Spot::Left}},
      {R"([7,"left",[1.5,2,3,4]])", Layout{.revision = 7, .spot = Spot::Left, .meter = Box{1.5, 2, 3, 4}}},
  };
  for (const auto& c : cases) {
    auto got = parse_layout(c.text);
    // ASSERT ends the test here, since reading the value of a failed result below would be
    // undefined.
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(PillGeometry, RefusesBadLayouts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The texts are compared whole, so backticks and quotes count. Null is accepted for an entire
  // box but not for a number inside one, and a box array of 3 is refused where a short layout
  // array is filled with defaults. A repeated key is an error, so neither value silently wins.
  const Case cases[] = {
      {R"({"meter":{"x":10,"y":6,"w":20}})", "missing field `h`"},
      {R"({"grab":{"x":1}})", "missing field `y`"},
      {R"({"spot":"Bottom"})", "unknown variant `Bottom`, expected one of `bottom`, `top`, `left`, `right`"},
      {R"({"spot":""})", "unknown variant ``, expected one of `bottom`, `top`, `left`, `right`"},
      {R"({"spot":3})", "invalid type: integer `3`, expected enum Spot"},
      {R"({"spot":{"Top":null}})", "unknown variant `Top`, expected one of `bottom`, `top`, `left`, `right`"},
      {R"({"spot":{"top":1}})", "invalid type: map, expected enum Spot"},
      {R"({"spot":{"top":null,"left":null}})", "invalid type: map, expected enum Spot"},
      {R"({"revision":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"revision":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"revision":"7"})", "invalid type: string \"7\", expected u64"},
      {R"({"meter":{"x":1,"x":2,"y":6,"w":20,"h":12}})", "duplicate field `x`"},
      {R"({"w":1,"w":2})", "duplicate field `w`"},
      {R"({"meter":"a"})", "invalid type: string \"a\", expected struct Box"},
      {R"({"meter":[1,2,3]})", "invalid length 3, expected struct Box with 4 elements"},
      {R"({"grab":[1,2,3]})", "invalid length 3, expected struct Point with 2 elements"},
      {R"({"bar":{"x":"1","y":6,"w":20,"h":12}})", "invalid type: string \"1\", expected f64"},
      {R"({"grip":{"x":1,"y":null,"w":20,"h":12}})", "invalid type: null, expected f64"},
      {R"({"w":"5"})", "invalid type: string \"5\", expected f64"},
      {R"({"h":true})", "invalid type: boolean `true`, expected f64"},
      {R"(5)", "invalid type: integer `5`, expected struct Layout"},
      {R"([0,"bottom",null,null,null,null,1,2,3])", "invalid length 9, expected struct Layout with 8 elements"},
  };
  for (const auto& c : cases) {
    auto got = parse_layout(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
  // Text cut off in the middle must fail as well, but its message is left open.
  EXPECT_FALSE(parse_layout(R"({"meter":)"));
}

TEST(PillGeometry, SpotArgument) {
  // Comparing with a plain Spot is false when the result holds an error, so this checks success
  // and value at once.
  EXPECT_EQ(spot_arg(std::nullopt), Spot::Bottom);
  // Round trip: each spelling that name gives must be one that spot_arg accepts.
  for (Spot s : SPOTS) EXPECT_EQ(spot_arg(std::string(name(s))), s);
  auto bad = spot_arg(std::string("RIGHT"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown variant `RIGHT`, expected one of `bottom`, `top`, `left`, `right`");
}

TEST(PillGeometry, SizeRequest) {
  struct Case {
    const char* what;
    double width, height;
    std::optional<Json> layout;
    double w, h;
    bool positive;
  };
  // Width is clamped to 8 to 800 and height to 8 to 560. The positive flag judges the sides as
  // given and needs both above zero: 0.5 × 0.5 becomes 8 × 8 and counts, 0 × 40 becomes 8 × 40 and
  // does not. Judged after the clamp, it would be true in every row.
  const Case cases[] = {
      {"too wide and too flat", 1000, 3, std::nullopt, 800, 8, true},
      {"zero width hides", 0, 40, std::nullopt, 8, 40, false},
      {"zero height hides", 40, 0, std::nullopt, 40, 8, false},
      {"negative sides", -5, -7, std::nullopt, 8, 8, false},
      {"the height cap is 560, not 800", 300, 700, std::nullopt, 300, 560, true},
      {"fractions kept", 100.5, 20.25, std::nullopt, 100.5, 20.25, true},
      {"a tiny positive side is clamped but counts", 0.5, 0.5, std::nullopt, 8, 8, true},
      {"the page's own size is not used", 50, 60, Json::parse(R"({"w":900,"h":900})"), 50, 60, true},
      {"null layout is the default", 50, 60, Json(nullptr), 50, 60, true},
  };
  for (const auto& c : cases) {
    auto r = size_request(c.width, c.height, c.layout);
    ASSERT_TRUE(r) << c.what;
    EXPECT_DOUBLE_EQ(r->layout.w, c.w) << c.what;
    EXPECT_DOUBLE_EQ(r->layout.h, c.h) << c.what;
    EXPECT_EQ(r->positive, c.positive) << c.what;
  }
  // The arguments replace only the size; revision, spot and meter pass through from the page's
  // layout.
  auto kept = size_request(10, 10, Json::parse(R"({"revision":7,"spot":"left","meter":[1,2,3,4]})"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->layout.revision, 7u);
  EXPECT_EQ(kept->layout.spot, Spot::Left);
  EXPECT_EQ(kept->layout.meter, (Box{1, 2, 3, 4}));
  // A bad layout fails the request even though the size is valid, with the same text parse_layout
  // gives.
  auto bad = size_request(10, 10, Json::parse(R"({"spot":"Bottom"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown variant `Bottom`, expected one of `bottom`, `top`, `left`, `right`");
}

TEST(PillGeometry, WholePixels) {
  constexpr auto MAX = std::numeric_limits<std::int32_t>::max();
  constexpr auto MIN = std::numeric_limits<std::int32_t>::min();
  struct Case {
    double side;
    std::int32_t want;
  };
  // Rounding goes up, towards positive infinity: 44.01 gives 45, but -1.5 gives -1. Values beyond
  // 32 bits stop at the nearest limit and NaN gives 0, because converting them straight to an
  // integer is undefined in C++. 2147483646.5 is still below MAX and reaches it by rounding alone.
  const Case cases[] = {
      {44, 44},
      {44.01, 45},
      {7.5, 8},
      {0, 0},
      {-0.5, 0},
      {-1.5, -1},
      {std::nan(""), 0},
      {2147483647.0, MAX},
      {2147483646.5, MAX},
      {1e12, MAX},
      {std::numeric_limits<double>::infinity(), MAX},
      {-1e12, MIN},
      {-std::numeric_limits<double>::infinity(), MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(pixels(c.side), c.want) << c.side;
}

}  // namespace
