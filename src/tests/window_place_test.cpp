// Main-window placement: the `placed` decision, the judgement on a stand-in
// window, the settle wait before a save; the helper windows' pure parts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "helper.hpp"
#include "window_place.hpp"

namespace {

using window_place::Area;

TEST(Placed, Table) {
  const Area full{0, 0, 1920, 1080};
  const Area right{1920, 0, 1920, 1080};
  // For the tie row: the window spans x 500 to 1500 and 50 visible rows, so each half holds 500 by
  // 50 pixels. The later half wins, and the window is moved to x 1000, y 0.
  const Area left_half{0, 0, 1000, 1000}, right_half{1000, 0, 1000, 1000};
  struct Case {
    const char* name;
    Area window;
    // Order matters. The first monitor holding the probe point decides whether the window fits,
    // and the first in the list is used when none overlaps. With right listed first, a 300x200
    // window at 5000,5000 lands at 3840-300=3540 and 1080-200=880.
    std::vector<Area> monitors;
    // How far below the window's top the probe point lies, limited to the window's last row. For a
    // window at y 1071 and 10 high, depth 24 becomes 9 and probes row 1080, just outside a
    // 1080-row monitor; depth 8 probes row 1079, still inside.
    std::int32_t depth;
    // nullopt means the window stays as it is. An area equal to the window's own is a different
    // answer: the first monitor holding the probe was too small, but the most overlapped one fits
    // it.
    std::optional<Area> want;
  } cases[] = {
      {"hangs over the edge but the probe is on a monitor it fits", {1700, 100, 400, 300}, {full}, 24, std::nullopt},
      {"10 px high probes its own last row: on screen", {0, 1070, 100, 10}, {full}, 24, std::nullopt},
      {"10 px high probes its own last row: one row below", {0, 1071, 100, 10}, {full}, 24, Area{0, 1070, 100, 10}},
      {"depth 9 also probes the last row", {0, 1071, 100, 10}, {full}, 9, Area{0, 1070, 100, 10}},
      {"a shallower probe still sees the monitor", {0, 1071, 100, 10}, {full}, 8, std::nullopt},
      {"outside every monitor goes to the first, clamped", {-3000, 100, 1200, 800}, {full, right}, 24,
       Area{0, 100, 1200, 800}},
      {"below every monitor goes to the first, clamped", {5000, 5000, 300, 200}, {right, full}, 24,
       Area{3540, 880, 300, 200}},
      {"larger than its monitor shrinks into it", {100, 100, 2500, 1500}, {full}, 24, Area{0, 0, 1920, 1080}},
      {"equal overlap: the later monitor wins", {500, -50, 1000, 100}, {left_half, right_half}, 24,
       Area{1000, 0, 1000, 100}},
      {"the most overlapped monitor wins and the area comes back unchanged",
       {0, 0, 1000, 700}, {{0, 0, 800, 600}, full}, 24, Area{0, 0, 1000, 700}},
      {"only the first monitor holding the probe is asked", {0, 0, 1000, 700}, {{0, 0, 800, 600}, {0, 0, 1000, 700}}, 24,
       Area{0, 0, 1000, 700}},
      {"no monitors", {-3000, 0, 100, 100}, {}, 24, std::nullopt},
      {"zero width", {-3000, 0, 0, 100}, {full}, 24, std::nullopt},
      {"negative height", {-3000, 0, 100, -5}, {full}, 24, std::nullopt},
      {"a huge unsigned width reads as negative", window_place::area_of(-3000, 0, 0xffffffffu, 100), {full}, 24,
       std::nullopt},
      {"a monitor whose size reads negative holds nothing",
       {10, 10, 100, 100}, {window_place::area_of(0, 0, 0x80000000u, 1080), full}, 24, std::nullopt},
      {"edges far out do not overflow", {std::numeric_limits<std::int32_t>::max() - 10, 0, 100, 100}, {full}, 24,
       Area{1820, 0, 100, 100}},
  };
  for (const auto& c : cases) EXPECT_EQ(window_place::placed(c.window, c.monitors, c.depth), c.want) << c.name;
}

TEST(Placed, TextAndDepth) {
  EXPECT_EQ(window_place::to_text({-1920, 40, 1280, 800}), "Area { x: -1920, y: 40, w: 1280, h: 800 }");
  // Sizes arrive unsigned and are read as signed 32-bit values, so 0xffffffff becomes -1.
  EXPECT_EQ(window_place::to_text(window_place::area_of(0, 0, 0xffffffffu, 1)), "Area { x: 0, y: 0, w: -1, h: 1 }");
  const struct {
    std::optional<double> scale;
    // The depth is 24 times the scale, cut toward zero: 1.99 gives 47.76 and so 47. A missing
    // scale counts as 1, NaN gives 0, and results beyond the 32-bit range stop at its limits.
    std::int32_t want;
  } cases[] = {{std::nullopt, 24},  {1.0, 24}, {1.5, 36}, {1.99, 47}, {-0.5, -12}, {std::nan(""), 0},
               {1e12, std::numeric_limits<std::int32_t>::max()}, {-1e12, std::numeric_limits<std::int32_t>::min()}};
  // The -99 only labels a failure for the row without a scale.
  for (const auto& c : cases) EXPECT_EQ(window_place::depth_for(c.scale), c.want) << c.scale.value_or(-99);
}

// A stand-in window that records what is asked of it.
struct Fake {
  bool fullscreen = false;
  std::pair<int, int> pos{0, 0}, outer{0, 0}, inner{0, 0};
  std::vector<Area> monitors = std::vector<Area>(1, Area{0, 0, 1920, 1080});
  // Makes the position and both size reads fail with "gone"; the full-screen query still answers.
  bool fail_read = false;
  // Holds the full-screen query and the two setters, in order. Reads of position, sizes, monitors
  // and scale leave no entry.
  std::vector<std::string> calls;

  // The callbacks capture this object by pointer, so the Fake must outlive the Target made from
  // it.
  window_place::Target target() {
    using Pair = std::expected<std::pair<std::int32_t, std::int32_t>, std::string>;
    window_place::Target t;
    t.is_fullscreen = [this]() -> std::expected<bool, std::string> {
      calls.push_back("fullscreen?");
      return fullscreen;
    };
    // Builds one reader per field. It keeps a pointer, not a copy, so it returns the field's value
    // at the time of the call.
    auto read = [this](std::pair<int, int>* v) {
      return [this, v]() -> Pair {
        if (fail_read) return std::unexpected(std::string("gone"));
        return *v;
      };
    };
    t.outer_position = read(&pos);
    t.outer_size = read(&outer);
    t.inner_size = read(&inner);
    t.monitors = [this]() -> std::expected<std::vector<Area>, std::string> { return monitors; };
    t.scale = [] { return std::optional<double>(1.0); };
    // The setters only log; pos, outer and inner keep their old values afterwards.
    t.set_inner_size = [this](int w, int h) { calls.push_back("size " + std::to_string(w) + "x" + std::to_string(h)); };
    t.set_outer_position = [this](int x, int y) {
      calls.push_back("move " + std::to_string(x) + "," + std::to_string(y));
    };
    return t;
  }
};

TEST(KeepOnScreen, MovesAnOffScreenWindowWithOneLine) {
  // JUDGED is global and may be left true by another test, so it is cleared to make the check at
  // the end mean something.
  window_place::JUDGED = false;
  Fake f;
  f.pos = {-3000, 100};
  f.outer = {1200, 800};
  f.inner = {1180, 770};
  testing::internal::CaptureStderr();
  window_place::keep_on_screen(f.target());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[window-place] off screen at Area { x: -3000, y: 100, w: 1200, h: 800 }; moved to Area { x: 0, y: 100, "
            "w: 1200, h: 800 }\n");
  // 1200x800 fits the monitor, so there is a move but no size call.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"fullscreen?", "move 0,100"}));
  EXPECT_TRUE(window_place::JUDGED);
}

TEST(KeepOnScreen, AnOversizedWindowShrinksAndKeepsItsFrame) {
  Fake f;
  f.pos = {100, 100};
  f.outer = {2500, 1500};
  // The frame is the outer size minus the inner: 20 wide and 30 high. The outer size shrinks to
  // 1920x1080, so the inner size to set is 1900x1050.
  f.inner = {2480, 1470};
  testing::internal::CaptureStderr();
  window_place::keep_on_screen(f.target());
  (void)testing::internal::GetCapturedStderr();
  // Size first, then place.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"fullscreen?", "size 1900x1050", "move 0,0"}));

  // An inner size that claims to be larger than the outer one leaves no frame.
  Fake odd;
  odd.pos = {0, 0};
  odd.outer = {2500, 1500};
  // Outer minus inner would be -100 here. Counted as zero, it keeps the requested inner size at
  // the monitor's 1920x1080 instead of going beyond it.
  odd.inner = {2600, 1600};
  testing::internal::CaptureStderr();
  window_place::keep_on_screen(odd.target());
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(odd.calls, (std::vector<std::string>{"fullscreen?", "size 1920x1080", "move 0,0"}));
}

TEST(KeepOnScreen, WhatIsNotJudged) {
  // Full screen: judged, never moved, not even read.
  window_place::JUDGED = false;
  Fake fs;
  fs.fullscreen = true;
  fs.pos = {-3000, 0};
  fs.outer = {100, 100};
  window_place::keep_on_screen(fs.target());
  EXPECT_EQ(fs.calls, std::vector<std::string>{"fullscreen?"});
  EXPECT_TRUE(window_place::JUDGED);

  // No size yet, or a failed read: nothing moves and the judgement waits.
  for (bool fail : {false, true}) {
    window_place::JUDGED = false;
    Fake f;
    f.pos = {-3000, 0};
    // The two passes fail for different reasons: first the sizes read well but are zero, then they
    // are real but cannot be read.
    f.outer = fail ? std::pair{100, 100} : std::pair{0, 0};
    f.fail_read = fail;
    testing::internal::CaptureStderr();
    window_place::keep_on_screen(f.target());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(f.calls, std::vector<std::string>{"fullscreen?"});
    // The flag stays false so that a later call can still judge the window once its geometry is
    // known.
    EXPECT_FALSE(window_place::JUDGED);
  }

  // No monitors: judged, nothing moves.
  Fake none;
  none.pos = {-3000, 0};
  none.outer = {100, 100};
  none.monitors.clear();
  window_place::keep_on_screen(none.target());
  EXPECT_EQ(none.calls, std::vector<std::string>{"fullscreen?"});
  // The loop above left the flag false, so this call must have set it.
  EXPECT_TRUE(window_place::JUDGED);
}

TEST(Moved, ABurstSavesOnceAndPausesSaveAgain) {
  struct Pending {
    std::chrono::milliseconds delay;
    std::function<void()> fn;
  };
  // Stands in for the event loop: callbacks are stored with their delays and run only when
  // fire_all is called, so the test never waits.
  std::vector<Pending> timers;
  window_place::Later later = [&](std::chrono::milliseconds d, std::function<void()> fn) {
    timers.push_back({d, std::move(fn)});
  };
  int saves = 0;
  auto fire_all = [&] {
    // Takes the queue out before running it, so a callback that schedules another timer cannot
    // disturb the loop.
    auto due = std::move(timers);
    timers.clear();
    for (auto& t : due) t.fn();
  };
  for (int i = 0; i < 20; ++i) window_place::moved_with(later, [&] { ++saves; });
  // Each move starts its own timer and none is cancelled. The burst is thinned out when the timers
  // fire, where just one of the twenty callbacks saves.
  ASSERT_EQ(timers.size(), 20u);
  for (const auto& t : timers) EXPECT_EQ(t.delay, std::chrono::milliseconds(500));
  fire_all();
  EXPECT_EQ(saves, 1);

  saves = 0;
  // Here the first timer fires before the second move arrives, so each move counts as a burst of
  // its own and saves.
  window_place::moved_with(later, [&] { ++saves; });
  fire_all();
  window_place::moved_with(later, [&] { ++saves; });
  fire_all();
  EXPECT_EQ(saves, 2);
}

TEST(Helper, ToldKeepsItsKeysInOrder) {
  // Fixed time points make the elapsed seconds exact: 2500 ms is reported as 2.5.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::seconds(100);
  helper::Open rec{"helper-mic", "microphone", t0, true};
  const auto later = t0 + std::chrono::milliseconds(2500);
  auto a = helper::told(rec, "closed", std::string("dismissed"), std::nullopt, later);
  // Comparing the dumped text checks the key order as well as the values. Parsed objects would
  // compare equal in either order.
  EXPECT_EQ(a.dump(), R"({"kind":"closed","which":"microphone","sec":2.5,"why":"dismissed","dragged":true})");
  auto b = helper::told(rec, "granted", std::nullopt, true, later);
  EXPECT_EQ(b.dump(), R"({"kind":"granted","which":"microphone","sec":2.5,"accepted":true,"dragged":true})");
  auto c = helper::told(rec, "timeout", std::nullopt, std::nullopt, later);
  // The same record has dragged set to true, yet a timeout message leaves that key out, along with
  // why and accepted.
  EXPECT_EQ(c.dump(), R"({"kind":"timeout","which":"microphone","sec":2.5})");
}

TEST(Helper, HeightIsClampedAndTheEmptyRecordAnswersNull) {
  const struct {
    double in, want;
  } cases[] = {{10, 60}, {1000, 320}, {200, 200}, {60, 60}, {320, 320}, {-5, 60}, {std::nan(""), 60}};
  for (const auto& c : cases) EXPECT_EQ(helper::clamp_height(c.in), c.want) << c.in;

  helper::Bodies bodies;
  // The window name in the call decides whether the open record is answered. No record is open at
  // this point.
  nupi::Call call{"helper_subject", "helper-t", nullptr};
  auto r = bodies.helper_subject(call);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<nupi::Json>(*r), nullptr);
  // With a record of another window, still null; with its own, the subject.
  {
    // The inner block releases the mutex before helper_subject is called, since that call needs
    // the same record.
    std::lock_guard lock(helper::OPEN().mu);
    helper::OPEN().open = helper::Open{"helper-x", "accessibility", std::chrono::steady_clock::now(), false};
  }
  EXPECT_EQ(std::get<nupi::Json>(*bodies.helper_subject(call)), nullptr);
  // Only the name changes, which shows that the null above came from the window mismatch and not
  // from a missing record.
  call.window = "helper-x";
  EXPECT_EQ(std::get<nupi::Json>(*bodies.helper_subject(call)).dump(), R"({"which":"accessibility","pane":null})");
  // The record is global, so it is cleared under its lock to leave no open helper for later tests.
  std::lock_guard lock(helper::OPEN().mu);
  helper::OPEN().open.reset();
}

}  // namespace
