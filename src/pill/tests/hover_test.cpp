// The hover controller against a desk of its own: pointer reports over the
// pill, the one null on leaving, the resize check, following the pointer to
// another monitor, layout revisions, the dictation states, the watch thread
// and the locks under load.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "pill/hover.hpp"
#include "pill/scripts.hpp"

namespace {

using namespace pill;
using namespace std::chrono_literals;
using hover::Clock;

// One event the fake desk was asked to send, kept in call order so that a test can check the
// window it was addressed to as well as its payload.
struct Sent {
  std::string label, event;
  Json payload;
};

// A window that takes (or ignores) its size requests, on a pointer and
// monitors the test moves.
struct FakeDesk final : hover::Desk {
  // Empty means the desk cannot tell where the pointer is. The third value, primary, says whether
  // the main button is held; the grab and drag tests flip it between ticks.
  std::optional<shell::PointerState> at;
  std::optional<Screen> monitor;
  Point pos;
  // In physical pixels, while size requests and positions are logical, so the two agree only at
  // scale 1.
  shell::PhysicalSize inner;
  bool takes_resize = true;
  double scale = 1;
  std::vector<Box> sized;
  std::vector<Point> moved;
  std::vector<Sent> sent;
  // This clock stands still until a test advances it, so the delays inside a tick are measured
  // exactly and without sleeping.
  Clock::time_point t{};

  std::optional<shell::PointerState> pointer() override { return at; }
  int screen_asks = 0;
  // Ignores the point it is given and answers whatever monitor the test has set; the count shows
  // how often the controller asked.
  std::optional<Screen> screen_at(std::optional<Point>) override {
    ++screen_asks;
    return monitor;
  }
  std::optional<Point> position() override { return pos; }
  std::optional<shell::PhysicalSize> inner_size() override { return inner; }
  // Records the request even when it is ignored, so retries can be counted. A request that is
  // taken changes the inner size at once: 40 × 8 at scale 2 becomes 80 × 16 physical pixels.
  void size(double w, double h) override {
    sized.push_back({0, 0, w, h});
    if (takes_resize)
      inner = {static_cast<int>(std::lround(w * scale)), static_cast<int>(std::lround(h * scale))};
  }
  // Unlike a resize, a move takes effect every time, so pos is where the controller last put the
  // window.
  void move(double x, double y) override {
    pos = {x, y};
    moved.push_back(pos);
  }
  std::expected<void, std::string> emit(const std::string& label, const std::string& event,
                                        const Json& payload) override {
    sent.push_back({label, event, payload});
    return {};
  }
  Clock::time_point now() override { return t; }
  int prepared = 0;
  bool guides_work = true;
  struct Guides {
    Spot nearest;
    bool move, first;
  };
  std::vector<Guides> guide_calls;
  int guides_hidden = 0;
  // Only counts. Nothing in the fake raises GUIDES_READY, so a drag test has to set it itself.
  void prepare_guides(const Screen&) override { ++prepared; }
  // Records the call before answering, so a guide that fails still leaves its trace and a retry
  // would show up as a second entry.
  bool guides(const Screen&, Spot nearest, bool move, bool first) override {
    guide_calls.push_back({nearest, move, first});
    return guides_work;
  }
  void hide_guides() override { ++guides_hidden; }
  std::vector<Json> drops() const {
    std::vector<Json> out;
    for (const auto& s : sent)
      if (s.event == "nupi://pill-drop") out.push_back(s.payload);
    return out;
  }

  std::vector<Json> pointers() const {
    std::vector<Json> out;
    for (const auto& s : sent)
      if (s.event == "nupi://pill-pointer") out.push_back(s.payload);
    return out;
  }
  // Counts only events with exactly this text sent to the main window; the same error addressed to
  // another label does not count.
  int errors(const std::string& text) const {
    int n = 0;
    for (const auto& s : sent) n += s.label == "main" && s.event == "nupi://pill-error" && s.payload == Json(text);
    return n;
  }
};

const Screen FULL{0, 0, 1920, 1040, 1};

class PillHover : public ::testing::Test {
 public:
  // The gate, the controller, the dictation and the flags are globals shared by the whole test
  // program, so they are cleared on both sides of a test and nothing leaks into the next one,
  // whatever the order.
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  // Each lock is released before the next is taken, so the reset never holds two at once and
  // cannot clash with the lock order used elsewhere.
  static void reset() {
    {
      std::lock_guard lock(GATE.mutex);
      GATE.gate = {};
    }
    {
      std::lock_guard lock(hover::STATE.mutex);
      hover::STATE.controller.reset();
    }
    {
      std::lock_guard lock(hover::DICTATION.mutex);
      hover::DICTATION.d = {};
    }
    hover::FAST_POLL = false;
    hover::GUIDES_READY = false;
    hover::GUIDES_PREPARED = false;
  }
  // Opens the gate: wanted, not stale, visible and sized. Without this a tick reports nothing, as
  // NoTicksWhileTheGateSaysHidden checks.
  static void on_screen() {
    std::lock_guard lock(GATE.mutex);
    GATE.gate = {.revision = 0, .on = true, .stale = false, .visible = true, .sized = true};
  }
  // A bottom pill 40 × 8 with its meter at (10, 2) of 20 × 4, docked on FULL.
  static Layout bar_layout(std::uint64_t revision = 1) {
    // On FULL this docks at x = 960 - 20 = 940 and y = 1040 - 14 - 8 = 1018, so the pill covers
    // 940 to 980 across and 1018 to 1026 down. Pointer positions in the tests are offsets from
    // that corner.
    Layout l;
    l.revision = revision;
    l.meter = Box{10, 2, 20, 4};
    l.w = 40;
    l.h = 8;
    return l;
  }
  // Installs the first layout and applies `l` on FULL; the desk's window
  // stands where it was put.
  static void ready(FakeDesk& d, const Layout& l) {
    d.monitor = FULL;
    const auto first = first_layout(Spot::Bottom);
    const auto frame = first.dock(FULL);
    // The desk must already agree with the frame handed to install; otherwise the controller would
    // start from a window that is somewhere else. The plain casts hold because FULL has scale 1.
    d.pos = {frame.x, frame.y};
    d.inner = {static_cast<int>(frame.w), static_cast<int>(frame.h)};
    hover::install(first, FULL, frame);
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(hover::layout(d, l));
    on_screen();
  }
};

// Bottom widens the meter to the left, right and top: x runs from 10 - 6 = 4 up to 36 and y from 2
// - 6 = -4 up to 6. The low ends belong to the zone and the high ends do not, so (4, -4) is inside
// while (36, 3) and (20, 6) are outside. The other spots leave out the side at their own edge.
TEST(PillPlacement, ReachedMeterZone) {
  struct Case {
    Spot spot;
    double x, y;
    bool inside;
  };
  // Meter at (10, 2) of 20 × 4; 6 px more on the three sides away from the edge.
  const Case cases[] = {
      {Spot::Bottom, 4, -4, true},   {Spot::Bottom, 35, 5, true},  {Spot::Bottom, 36, 3, false},
      {Spot::Bottom, 20, 6, false},  {Spot::Bottom, 3.9, 3, false}, {Spot::Top, 20, 11, true},
      {Spot::Top, 20, 1, false},     {Spot::Left, 9, 3, false},    {Spot::Left, 35, -4, true},
      {Spot::Right, 4, 11, true},    {Spot::Right, 30, 3, false},
  };
  for (const auto& c : cases) {
    Layout l;
    l.spot = c.spot;
    l.meter = Box{10, 2, 20, 4};
    EXPECT_EQ(l.reached_meter(c.x, c.y), c.inside) << name(c.spot) << " (" << c.x << ", " << c.y << ")";
  }
  EXPECT_FALSE(Layout{}.reached_meter(0, 0)) << "no meter, no zone";
}

// A Wayland session or a Wayland display is enough on its own to make hover local. The meeting
// script appears only when its flag is set and comes first; the local hover script is written
// either way, with true or false.
TEST(PillPlacement, LocalHoverAndInitScripts) {
  struct Case {
    const char* session;
    bool wayland_display;
    bool local;
  };
  const Case cases[] = {{"x11", false, false}, {"x11", true, true}, {"wayland", false, true}, {"unknown", false, false}};
  for (const auto& c : cases) EXPECT_EQ(local_hover(c.session, c.wayland_display), c.local) << c.session;
  EXPECT_EQ(init_scripts(false, false), std::vector<std::string>{"window.__NUPI_PILL_LOCAL_HOVER__ = false"});
  EXPECT_EQ(init_scripts(true, true), (std::vector<std::string>{"window.__NUPI_PILL_MEETING_BOOT__ = true",
                                                                "window.__NUPI_PILL_LOCAL_HOVER__ = true"}));
}

TEST_F(PillHover, PointerReportsOnlyOnChangeAndOneNullOnLeaving) {
  FakeDesk d;
  ready(d, bar_layout());
  const Box f = bar_layout().dock(FULL);
  // Applying a layout moves the window by itself when the resize is taken at once; no tick has run
  // yet.
  ASSERT_EQ(d.pos, (Point{f.x, f.y}));
  struct Step {
    double dx, dy;  // relative to the pill's corner
    std::optional<Json> report;
  };
  // The order of the steps matters, since each report depends on the one before. Arrival is true
  // for the first point after being away and false while the pointer stays. Leaving takes two
  // ticks outside, so a single stray reading does not end the hover.
  const std::vector<Step> steps = {
      {20, 4, Json{{"x", 20.0}, {"y", 4.0}, {"arrival", true}}},
      {20, 4, std::nullopt},  // the same point again
      {1, 7, Json{{"x", 1.0}, {"y", 7.0}, {"arrival", false}}},
      {-30, -30, std::nullopt},  // first tick outside
      {-31, -30, Json(nullptr)},  // second: exactly one null
      {-32, -30, std::nullopt},
      {-33, -30, std::nullopt},
      {5, -2, Json{{"x", 5.0}, {"y", -2.0}, {"arrival", true}}},  // above the bar, in the meter zone
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // The button stays up throughout, so these ticks exercise hover alone and never a press.
    d.at = shell::PointerState{f.x + steps[i].dx, f.y + steps[i].dy, false};
    const auto before = d.pointers().size();
    hover::tick(d);
    const auto got = d.pointers();
    if (steps[i].report) {
      ASSERT_EQ(got.size(), before + 1) << "step " << i;
      EXPECT_EQ(got.back(), *steps[i].report) << "step " << i;
    } else {
      EXPECT_EQ(got.size(), before) << "step " << i;
    }
  }
}

TEST_F(PillHover, AStillPointerIsReportedAgainAfterTheHide) {
  FakeDesk d;
  ready(d, bar_layout());
  const Box f = bar_layout().dock(FULL);
  // The pointer has not been over the pill yet, so there is no earlier report to take back and two
  // ticks outside send no null.
  d.at = shell::PointerState{f.x - 50, f.y, false};
  hover::tick(d);
  hover::tick(d);  // still and outside: nothing to say
  EXPECT_TRUE(d.pointers().empty());
  d.at = shell::PointerState{f.x + 20, f.y + 4, false};
  hover::tick(d);
  ASSERT_EQ(d.pointers().size(), 1u);
  // Hiding makes the controller forget its last report. The gate is left open here, so the next
  // tick sends the point again as an arrival, equal to the first report, and the one after that is
  // silent.
  hover::hide(d);
  hover::tick(d);
  hover::tick(d);
  ASSERT_EQ(d.pointers().size(), 2u) << "the same point, reported again once the pill came back";
  EXPECT_EQ(d.pointers().back(), d.pointers().front());
  // The window moved under a still pointer: asked again.
  d.at = shell::PointerState{f.x - 50, f.y, false};
  hover::tick(d);
  hover::tick(d);
  ASSERT_EQ(d.pointers().back(), Json(nullptr));
  const auto n = d.pointers().size();
  // Revision 0 gets past the revision check. At 400 wide the pill spans 760 to 1160, so the
  // pointer resting at 940 - 50 = 890 is now over it without having moved.
  auto wide = bar_layout(0);
  wide.w = 400;
  ASSERT_TRUE(hover::layout(d, wide));
  hover::tick(d);
  EXPECT_EQ(d.pointers().size(), n + 1) << "the wider pill now lies under the pointer";
}

TEST_F(PillHover, NoTicksWhileTheGateSaysHidden) {
  FakeDesk d;
  ready(d, bar_layout());
  const Box f = bar_layout().dock(FULL);
  d.at = shell::PointerState{f.x + 2, f.y + 2, false};
  // The fields are revision, on, stale, visible and sized. Each row breaks one condition and keeps
  // the others: not visible, not wanted, and stale. Any one of them silences the tick although the
  // pointer lies on the pill.
  const Gate hidden[] = {{0, true, false, false, true}, {0, false, false, true, true}, {0, true, true, true, true}};
  for (const auto& g : hidden) {
    {
      std::lock_guard lock(GATE.mutex);
      GATE.gate = g;
    }
    hover::tick(d);
    EXPECT_TRUE(d.pointers().empty());
  }
}

// A resize is only a request, so the controller compares the inner size on later ticks and asks
// again while it differs. The scale 2 case fails if logical and physical pixels are mixed up in
// that comparison.
TEST_F(PillHover, IgnoredResizeGivesOneErrorAfterAboutFourHundredMs) {
  struct Case {
    const char* what;
    bool takes_resize;
    double scale;
    int errors;
  };
  const Case cases[] = {{"the size is taken", true, 1, 0},
                        {"the size is taken at scale 2", true, 2, 0},
                        {"the window ignores every resize", false, 1, 1}};
  for (const auto& c : cases) {
    reset();
    FakeDesk d;
    d.takes_resize = c.takes_resize;
    d.scale = c.scale;
    Screen s = FULL;
    s.scale = c.scale;
    d.monitor = s;
    const auto first = first_layout(Spot::Bottom);
    hover::install(first, s, first.dock(s));
    // The window starts at the first layout's 44 × 8, scaled, so the 40 × 8 asked for next is a
    // real change and has to be confirmed.
    d.inner = {static_cast<int>(first.w * c.scale), static_cast<int>(first.h * c.scale)};
    ASSERT_TRUE(hover::layout(d, bar_layout()));
    ASSERT_EQ(d.sized.size(), 1u) << c.what;
    on_screen();
    const auto start = d.t;
    std::optional<Clock::duration> first_error;
    // The run goes on long after the error is due, which shows that it is sent once and that no
    // further resize follows it.
    for (int i = 0; i < 40; ++i) {  // 2 s of ticks, 50 ms apart
      d.t += 50ms;
      hover::tick(d);
      if (!first_error && d.errors(hover::NOT_RESIZED) > 0) first_error = d.t - start;
    }
    EXPECT_EQ(d.errors(hover::NOT_RESIZED), c.errors) << c.what;
    if (c.errors) {
      ASSERT_TRUE(first_error);
      EXPECT_GE(*first_error, 350ms) << c.what;
      EXPECT_LE(*first_error, 500ms) << c.what;
      EXPECT_EQ(d.sized.size(), 4u) << "the first request and three more";
    } else {
      EXPECT_EQ(d.sized.size(), 1u) << c.what;
      const Box f = bar_layout().dock(s);
      EXPECT_EQ(d.moved.back(), (Point{f.x, f.y})) << "a confirmed size is followed by its move: " << c.what;
    }
  }
}

TEST_F(PillHover, AMonitorChangeRedocksTheIdlePill) {
  FakeDesk d;
  ready(d, bar_layout());
  // The dock is worked out from the new work area, including its offset: x = 1920 + 640 - 20 =
  // 2540 and y = 984 - 14 - 8 = 962.
  const Screen other{1920, 0, 1280, 984, 1};
  d.monitor = other;
  d.at = shell::PointerState{2000, 500, false};
  // Drops the moves made while docking on FULL, so that whatever is recorded from here on comes
  // from the tick.
  d.moved.clear();
  hover::tick(d);
  const Box f = bar_layout().dock(other);
  ASSERT_FALSE(d.moved.empty());
  EXPECT_EQ(d.moved.back(), (Point{f.x, f.y}));
  EXPECT_EQ(d.moved.back(), (Point{1920 + 640 - 20, 984 - 14 - 8}));
  d.moved.clear();
  hover::tick(d);
  EXPECT_TRUE(d.moved.empty()) << "the same monitor again: no move";
  // No monitor at all: the controller's screen holds.
  d.monitor.reset();
  hover::tick(d);
  EXPECT_TRUE(d.moved.empty());
}

// Built where no monitor was known: at (0, 0) with its first size, and left
// there, reports and ticks alike, until a monitor turns up and docks it.
// A panel appears while the pointer rests away from the pill: the work area
// is asked for again within a second, not on every tick; a moving pointer
// asks at once.
TEST_F(PillHover, AStillPointerKeepsItsMonitorForASecond) {
  FakeDesk d;
  ready(d, bar_layout());
  d.at = shell::PointerState{900, 300, false};
  // This tick asks for the monitor and starts the second during which the answer is kept. The
  // clock has not moved yet, so the 18 ticks below end at 0.9 s and the three after them at 1.05
  // s.
  hover::tick(d);
  // The work area loses 40 px at the bottom, so the dock rises from y = 1018 to 1000 - 14 - 8 =
  // 978.
  const Screen panel{0, 0, 1920, 1000, 1};
  d.monitor = panel;
  d.moved.clear();
  const int asked = d.screen_asks;
  for (int i = 0; i < 18; ++i) {  // 0.9 s
    d.t += 50ms;
    hover::tick(d);
  }
  EXPECT_EQ(d.screen_asks, asked) << "a still pointer keeps its monitor";
  EXPECT_TRUE(d.moved.empty());
  for (int i = 0; i < 3; ++i) {
    d.t += 50ms;
    hover::tick(d);
  }
  EXPECT_EQ(d.screen_asks, asked + 1) << "asked again after a second";
  const Box f = bar_layout().dock(panel);
  ASSERT_FALSE(d.moved.empty());
  EXPECT_EQ(d.moved.back(), (Point{f.x, f.y})) << "re-docked above the panel";
  // One pixel is enough to count as moved, and only 50 ms pass before this tick, so the new
  // question cannot come from the one second limit.
  d.at = shell::PointerState{901, 300, false};
  d.t += 50ms;
  hover::tick(d);
  EXPECT_EQ(d.screen_asks, asked + 2) << "a moved pointer asks at once";
}

TEST_F(PillHover, BuiltWithoutAMonitorStaysAtTheOriginUntilOneAppears) {
  FakeDesk d;
  const auto first = first_layout(Spot::Bottom);
  const Box frame = first_frame(first, std::nullopt);
  ASSERT_EQ(frame, (Box{0, 0, 44, 8}));
  d.inner = {44, 8};
  hover::install(first, std::nullopt, frame);
  on_screen();
  // This point lies inside the 44 × 8 window at the origin, so the silence below comes from the
  // unknown monitor and not from a miss.
  d.at = shell::PointerState{20, 4, false};
  ASSERT_TRUE(hover::layout(d, bar_layout()));
  for (int i = 0; i < 4; ++i) {
    d.t += 50ms;
    hover::tick(d);
  }
  EXPECT_TRUE(d.sized.empty() && d.moved.empty()) << "nowhere to dock: the window stays as built";
  EXPECT_TRUE(d.pointers().empty()) << "no monitor, no pointer reports";
  // A drag needs a monitor to land on.
  auto grab = bar_layout(2);
  // Bar and grab are both valid here, which leaves the missing monitor as the ground for the
  // refusal. The layout call still answers true; the refusal travels as a drop with a null spot.
  grab.bar = Box{0, 0, 40, 8};
  grab.grab = Point{20, 4};
  ASSERT_TRUE(hover::layout(d, grab));
  ASSERT_EQ(d.drops(), (std::vector<Json>{Json{{"revision", 2}, {"spot", nullptr}}}));
  EXPECT_FALSE(hover::FAST_POLL);

  // Neither the clock nor the pointer moves before this tick, so an unknown monitor is not kept
  // for a second the way a known one is.
  d.monitor = FULL;
  hover::tick(d);
  const Box f = bar_layout().dock(FULL);
  ASSERT_EQ(d.sized.size(), 1u);
  EXPECT_EQ(d.sized.back(), (Box{0, 0, f.w, f.h}));
  ASSERT_FALSE(d.moved.empty());
  EXPECT_EQ(d.moved.back(), (Point{f.x, f.y})) << "docked once a monitor is known";
}

// Revisions keep late or repeated layouts from undoing newer ones. An ignored layout still answers
// true, so the caller cannot tell it from an applied one by the result.
TEST_F(PillHover, LayoutRevisions) {
  FakeDesk d;
  ready(d, bar_layout(7));
  auto wide = bar_layout(5);
  wide.w = 300;
  d.sized.clear();
  ASSERT_TRUE(hover::layout(d, wide));
  EXPECT_TRUE(d.sized.empty()) << "revision 5 after 7 changes nothing";
  wide.revision = 7;
  ASSERT_TRUE(hover::layout(d, wide));
  EXPECT_TRUE(d.sized.empty()) << "the same revision changes nothing";
  wide.revision = 0;
  ASSERT_TRUE(hover::layout(d, wide));
  ASSERT_EQ(d.sized.size(), 1u) << "revision 0 is always applied";
  EXPECT_EQ(d.sized.back().w, 300);
  // The stored revision must stay 7 after the unnumbered layout. If it fell to 0, an old revision
  // such as 5 would be accepted again.
  std::lock_guard lock(hover::STATE.mutex);
  EXPECT_EQ(hover::STATE.controller->layout.revision, 7u) << "and keeps the revision applied";
}

TEST_F(PillHover, AGrabWithoutABarIsRefusedWithItsRevision) {
  FakeDesk d;
  ready(d, bar_layout(2));
  auto grab = bar_layout(3);
  // A grab is measured from the bar's corner, so without a bar it has no meaning. The drop carries
  // revision 3 so that the page can match the answer to its request.
  grab.grab = Point{4, 4};
  ASSERT_TRUE(hover::layout(d, grab));
  ASSERT_FALSE(d.sent.empty());
  EXPECT_EQ(d.sent.back().label, "pill");
  EXPECT_EQ(d.sent.back().event, "nupi://pill-drop");
  EXPECT_EQ(d.sent.back().payload, (Json{{"revision", 3}, {"spot", nullptr}}));
}

TEST_F(PillHover, GripPressSendsTheGrabRelativeToTheBar) {
  FakeDesk d;
  auto l = bar_layout();
  l.bar = Box{4, 0, 36, 8};
  l.grip = Box{30, 0, 10, 8};
  ready(d, l);
  EXPECT_TRUE(hover::FAST_POLL) << "a shown grip is followed closely";
  const Box f = l.dock(FULL);
  // The point (32, 3) is inside the grip, which starts at x = 30. Measured from the bar at x = 4,
  // the grab becomes x = 32 - 4 = 28 and y = 3.
  d.at = shell::PointerState{f.x + 32, f.y + 3, false};
  hover::tick(d);
  // The first tick saw the button up over the grip, so this one sees it go down. Only that change
  // sends a grab; holding the button does not.
  d.at->primary = true;
  hover::tick(d);
  hover::tick(d);  // still held: no second grab
  int grabs = 0;
  for (const auto& s : d.sent)
    if (s.event == "nupi://pill-grab") {
      ++grabs;
      EXPECT_EQ(s.payload, (Json{{"x", 28.0}, {"y", 3.0}, {"arrival", false}}));
    }
  EXPECT_EQ(grabs, 1);
}

TEST_F(PillHover, DictationStates) {
  struct Case {
    Json payload;
    std::uint64_t generation;
    bool active;
  };
  // Each active state raises the generation by one, even in mid-dictation; an end leaves it alone.
  // An end that names an id counts only if it matches the running dictation, while one without an
  // id ends any. Unknown states and payloads that are not objects change nothing.
  const std::vector<Case> steps = {
      {Json{{"state", "opening"}, {"id", 4}}, 1, true},
      {Json{{"state", "listening"}}, 2, true},
      {Json{{"state", "idle"}, {"id", 9}}, 2, true},  // another dictation's end
      {Json{{"state", "writing"}, {"id", 4}}, 3, true},
      {Json{{"state", "idle"}, {"id", 4}}, 3, false},
      {Json{{"state", "listening"}}, 4, true},
      {Json{{"state", "failed"}}, 4, false},
      {Json{{"state", "opening"}, {"id", -1}}, 5, true},  // no usable id
      {Json{{"state", "idle"}, {"id", 3}}, 5, true},
      {Json{{"state", "idle"}}, 5, false},
      {Json{{"state", "strange"}}, 5, false},
      {Json("listening"), 5, false},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    hover::dictate_state(steps[i].payload);
    std::lock_guard lock(hover::DICTATION.mutex);
    EXPECT_EQ(hover::DICTATION.d.generation, steps[i].generation) << "step " << i;
    EXPECT_EQ(hover::DICTATION.d.active, steps[i].active) << "step " << i;
  }
}

class PillHoverDrag : public PillHover {
 public:
  using PillHover::bar_layout;
  // Docks a pill with a bar and grip, then asks for a drag; answers the frame.
  Box grab(FakeDesk& d, std::uint64_t revision = 2) {
    auto l = bar_layout(1);
    l.bar = Box{4, 0, 36, 8};
    l.grip = Box{30, 0, 10, 8};
    ready(d, l);
    // Set by hand because the fake desk builds no guides. It comes after ready, whose first layout
    // has already asked for them to be prepared.
    hover::GUIDES_READY = true;
    const Box f = l.dock(FULL);
    // The button is held at (34, 3) from the window's corner, which is (30, 3) from the bar at x =
    // 4 and so matches the grab sent below.
    d.at = shell::PointerState{f.x + 34, f.y + 3, true};
    auto g = l;
    // The revision has to be above the 1 already applied, or the layout would be ignored and no
    // drag would begin.
    g.revision = revision;
    g.grip.reset();
    g.grab = Point{30, 3};
    EXPECT_TRUE(hover::layout(d, g));
    EXPECT_TRUE(d.drops().empty()) << "the drag is allowed";
    return f;
  }
};

TEST_F(PillHoverDrag, AClickIsANullDropWithoutGuides) {
  FakeDesk d;
  const Box f = grab(d);
  EXPECT_EQ(d.prepared, 1) << "a layout with a bar prepares the guides once";
  // Two pixels stay within the 3 px allowed for a click, so the release counts as no drag: no
  // guides, no slide and a null spot.
  d.at = shell::PointerState{f.x + 36, f.y + 3, true};  // 2 px
  d.t += 16ms;
  hover::tick(d);
  d.at->primary = false;
  d.t += 16ms;
  hover::tick(d);
  ASSERT_EQ(d.drops().size(), 1u);
  EXPECT_EQ(d.drops().at(0), (Json{{"revision", 2}, {"spot", nullptr}}));
  EXPECT_TRUE(d.guide_calls.empty()) << "no guide for a click";
  EXPECT_FALSE(hover::FAST_POLL);
}

TEST_F(PillHoverDrag, ReleaseNearTheTopSlidesThereInAboutAHundredFiftyMs) {
  FakeDesk d;
  grab(d, 9);
  // Past 3 px, towards the top edge.
  d.at = shell::PointerState{900, 200, true};
  d.t += 16ms;
  hover::tick(d);
  ASSERT_EQ(d.guide_calls.size(), 1u);
  EXPECT_EQ(d.guide_calls[0].nearest, Spot::Top);
  EXPECT_TRUE(d.guide_calls[0].first);
  EXPECT_EQ(d.pos, (Point{900 - 30, 200 - 3})) << "the pill follows the pointer";
  d.at = shell::PointerState{900, 60, true};
  d.t += 16ms;
  hover::tick(d);
  EXPECT_EQ(d.guide_calls.size(), 1u) << "the same edge and monitor: nothing to redo";
  d.at->primary = false;
  d.t += 16ms;
  hover::tick(d);
  EXPECT_GE(d.guides_hidden, 1) << "the guides go on release";
  // The same calculation the slide aims for, with the 40 × 8 size of the pill.
  const Box target = FULL.slide_to(Spot::Top, 40, 8);
  const auto start = d.t;
  std::vector<Point> samples;
  // The limit of one second keeps a drop that never comes from looping forever. With steps of 16
  // ms, the accepted 144 to 176 ms means 9 to 11 ticks.
  while (d.drops().empty() && d.t - start < 1s) {
    d.t += 16ms;
    hover::tick(d);
    samples.push_back(d.pos);
  }
  ASSERT_EQ(d.drops().size(), 1u);
  EXPECT_EQ(d.drops().at(0), (Json{{"revision", 9}, {"spot", "top"}}));
  EXPECT_GE(d.t - start, 144ms);
  EXPECT_LE(d.t - start, 176ms);
  EXPECT_EQ(d.pos, (Point{target.x, target.y}));
  ASSERT_GE(samples.size(), 5u);
  // The window starts below its target, so y may fall or stand still but never rise; an overshoot
  // that swings back would fail here.
  for (std::size_t i = 1; i < samples.size(); ++i)
    EXPECT_LE(samples[i].y, samples[i - 1].y) << "the slide moves one way, sample " << i;
}

TEST_F(PillHoverDrag, ADictationStartingMidDragDropsNull) {
  FakeDesk d;
  grab(d, 4);
  d.at = shell::PointerState{900, 500, true};
  hover::tick(d);
  // The button is still held, so it is the dictation that ends the drag on the next tick and not a
  // release.
  hover::dictate_state(Json{{"state", "listening"}});
  hover::tick(d);
  ASSERT_EQ(d.drops().size(), 1u);
  EXPECT_EQ(d.drops().at(0), (Json{{"revision", 4}, {"spot", nullptr}}));
}

TEST_F(PillHoverDrag, AFailingGuideIsNotRetriedInTheDrag) {
  FakeDesk d;
  d.guides_work = false;
  grab(d);
  // At 600 the bottom is nearest, 440 px away; at 400 it is the top. The change of edge would
  // normally call the guides again, but after the first failure they are left alone until the drag
  // ends.
  for (double y : {600.0, 400.0, 100.0}) {  // across two nearest edges
    d.at = shell::PointerState{900, y, true};
    hover::tick(d);
  }
  EXPECT_EQ(d.guide_calls.size(), 1u);
}

TEST_F(PillHover, AGrabWhileADictationRunsIsRefused) {
  FakeDesk d;
  auto l = bar_layout(1);
  l.bar = Box{4, 0, 36, 8};
  ready(d, l);
  // The dictation is running before the grab arrives, so the drag is refused at once, inside the
  // layout call and without a tick.
  hover::dictate_state(Json{{"state", "opening"}, {"id", 1}});
  const Box f = l.dock(FULL);
  d.at = shell::PointerState{f.x + 34, f.y + 3, true};
  auto g = l;
  g.revision = 6;
  g.grab = Point{30, 3};
  ASSERT_TRUE(hover::layout(d, g));
  ASSERT_EQ(d.drops().size(), 1u);
  EXPECT_EQ(d.drops().at(0), (Json{{"revision", 6}, {"spot", nullptr}}));
}

TEST_F(PillHover, WatchKeepsAtMostOneTickPendingAndEndsOnStop) {
  on_screen();
  std::mutex m;
  std::vector<std::function<void()>> queued;
  std::atomic<int> ticks{0};
  // The first function stands for the main loop: it takes the tick and answers true but runs
  // nothing, like a loop that is stuck. The second is the tick itself.
  hover::Watch::start(
      [&](std::function<void()> fn) {
        std::lock_guard lock(m);
        queued.push_back(std::move(fn));
        return true;
      },
      [&] { ++ticks; });
  // A stalled main thread: nothing queued runs.
  std::this_thread::sleep_for(400ms);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(queued.size(), 1u) << "never more than one tick pending";
  }
  std::function<void()> run;
  {
    std::lock_guard lock(m);
    // Moved out under the lock and run after it, because the watch thread needs the same mutex to
    // queue. The emptied entry stays in the vector, so the next post brings the size to 2.
    run = std::move(queued.front());
  }
  run();
  EXPECT_EQ(ticks, 1);
  // Waits for up to a second but leaves as soon as the second post arrives, so the test does not
  // depend on the exact polling interval.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(m);
      if (queued.size() == 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(m);
    EXPECT_EQ(queued.size(), 2u) << "the next tick follows once the last ran";
  }
  const auto before = Clock::now();
  // The thread uses m, queued and ticks by reference, so it has to end before they go out of
  // scope. The checks above are EXPECT for that reason: an ASSERT could return past this call.
  hover::Watch::stop();
  EXPECT_LT(Clock::now() - before, 1s) << "the stop wakes the sleeping thread";
  EXPECT_FALSE(hover::Watch::running());
}

TEST_F(PillHover, WatchEndsWhenTheLoopIsGone) {
  on_screen();
  std::atomic<int> posts{0};
  hover::Watch::start(
      [&](std::function<void()>) {
        ++posts;
        return false;
      },
      [] {});
  // Long enough for several more posts if the thread had gone on after the refusal.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(posts, 1) << "a failed post ends the thread";
  hover::Watch::stop();
}

// The gate, the hover state and the dictation state under load from
// several threads, each in the documented lock order: the run must end.
TEST_F(PillHover, ConcurrentUseEndsWithoutAHang) {
  FakeDesk setup;
  ready(setup, bar_layout());
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Every thread has a desk of its own because FakeDesk has no lock; what they contend for is the
  // gate, the controller and the dictation.
  threads.emplace_back([&] {  // pill_size: layout without the gate, then the gate around present
    FakeDesk d;
    d.monitor = FULL;
    std::uint64_t r = 1;
    while (!stop) {
      auto l = bar_layout(++r);
      // Widths run from 40 to 89, so nearly every layout is a real resize and not a repeat.
      l.w = 40 + static_cast<double>(r % 50);
      (void)hover::layout(d, l);
      std::lock_guard lock(GATE.mutex);
      apply(GATE.gate, r, r % 7 != 0);
      // The hide runs with the gate held, so here the hover locks are taken after the gate. Code
      // that takes them the other way round could deadlock against this thread.
      if (change(GATE.gate) == Change::Hide) hover::hide(d);
      GATE.gate.visible = GATE.gate.on && !GATE.gate.stale && GATE.gate.sized;
    }
  });
  threads.emplace_back([&] {  // pill_shown: the gate, and the hide step after it
    FakeDesk d;
    bool on = true;
    while (!stop) {
      {
        std::lock_guard lock(GATE.mutex);
        GATE.gate.on = on;
        GATE.gate.stale = !on;
      }
      if (!on) hover::hide(d);
      on = !on;
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {  // ticks
    FakeDesk d;
    d.monitor = FULL;
    int i = 0;
    while (!stop) {
      // The pointer sweeps 40 px and the button is down on every third tick. Braces evaluate from
      // left to right, so i has already grown when the button is worked out.
      d.at = shell::PointerState{900.0 + (i++ % 40), 1030, i % 3 == 0};
      d.t += 5ms;
      hover::tick(d);
    }
  });
  threads.emplace_back([&] {  // "dictate-state"
    const char* states[] = {"opening", "listening", "writing", "idle"};
    int i = 0;
    while (!stop) hover::dictate_state(Json{{"state", states[i++ % 4]}, {"id", i / 4}});
  });
  // The post runs the tick in place, so a second source of ticks competes from the watch thread
  // itself.
  hover::Watch::start([](std::function<void()> fn) { fn(); return true; }, [] {
    FakeDesk d;
    d.monitor = FULL;
    hover::tick(d);
  });
  std::this_thread::sleep_for(10s);
  stop = true;
  // This is the real check: if two threads had locked each other out, a join would never return.
  // No values are compared.
  for (auto& t : threads) t.join();
  hover::Watch::stop();
  SUCCEED();
}

}  // namespace
