// The captions strip and the call card where no window is needed: their
// sizes and corners, the refusals that come before any window work, and the
// captions lock once a body failed inside it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "side/captions.hpp"
#include "side/card.hpp"
#include "dispatch.hpp"
#include "side/bodies.hpp"

namespace {

using nupi::Json;
constexpr double INF = std::numeric_limits<double>::infinity();
// NaN compares false with any number, so a plain "smaller than the minimum" test would let it
// through. The size checks have to refuse it explicitly or by the way they are phrased.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Shows an answer as text. A JSON string keeps its quotes, which is how the rows further down tell
// a value such as "obsolete" from an error.
std::string dump(const nupi::Answer& a) {
  if (!a) return "error: " + a.error();
  return std::get<Json>(*a).dump();
}

// A side under 1 or not a number gives no size at all. Larger sides are cut to 1200 and 400
// separately, so 2000×900 becomes 1200×400 without keeping its proportions.
TEST(Captions, SizesWithinTheCaps) {
  const struct {
    double w, h;
    std::optional<captions::Size> want;
  } cases[] = {
      {500, 80, captions::Size{500, 80}}, {2000, 900, captions::Size{1200, 400}}, {1, 1, captions::Size{1, 1}},
      {0, 80, std::nullopt},              {80, 0.5, std::nullopt},                {-3, 10, std::nullopt},
      {NaN, 10, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(captions::fit(c.w, c.h), c.want) << c.w << "×" << c.h;
}

// The position and old size are compared with the next size multiplied by the scale. In the first
// row x moves by (500 − 300) / 2 to 800 and y by 80 − 60 to 920, so the bottom edge and the middle
// stay put. In the last row the next size is 150 × 60.75, giving x = 10 + 25 = 35 and y = 49.25,
// wanted as 49.
TEST(Captions, DraggedStripKeepsBottomCentre) {
  const struct {
    captions::Corner at;
    double old_w, old_h;
    captions::Size next;
    double scale;
    captions::Corner want;
  } cases[] = {
      {{700, 900}, 500, 80, {300, 60}, 1, {800, 920}},
      {{700, 900}, 300, 60, {500, 80}, 1, {600, 880}},
      // Odd differences are halved toward zero, both ways.
      {{0, 0}, 1001, 120, {300, 60}, 2, {200, 0}},
      {{0, 0}, 599, 120, {300, 60}, 2, {0, 0}},
      {{0, 0}, 399, 120, {300, 60}, 2, {-100, 0}},
      {{10, 10}, 200, 100, {100, 40.5}, 1.5, {35, 49}},
  };
  for (const auto& c : cases) {
    const auto got = captions::keep_bottom_centre(c.at, c.old_w, c.old_h, c.next, c.scale);
    EXPECT_EQ(got, c.want) << c.old_w << "→" << c.next.w << " at " << c.scale << ": " << got.x << "," << got.y;
  }
}

// A body that throws inside the lock may have left the state half changed, so later callers are
// refused.
TEST(Captions, PoisonedOnceABodyFailsInside) {
  captions::Captions state;
  EXPECT_TRUE(state.with([](captions::Held& h) { ++h.revision; }).has_value());
  // The exception itself still reaches the caller whose body failed. Later calls get an error
  // value and no exception.
  EXPECT_THROW((void)state.with([](captions::Held&) -> int { throw std::runtime_error("broke"); }),
               std::runtime_error);
  auto after = state.with([](captions::Held& h) { return h.revision; });
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), "poisoned lock: another task failed inside");
}

TEST(Card, CornerAndHeights) {
  // The width is divided by the scale and the card starts 404 left of the right edge: 3840 / 2 −
  // 404 = 1516. With a screen that begins at x 1920, it is 1920 + 1280 − 404 = 2796. The y value
  // is passed through.
  EXPECT_EQ(card::corner(0, 0, 3840, 2), (card::Spot{1516, 0}));
  EXPECT_EQ(card::corner(0, 0, 1920, 1), (card::Spot{1516, 0}));
  EXPECT_EQ(card::corner(1920, 30, 1280, 1), (card::Spot{2796, 30}));
  // Heights are held between 48 and 640, and a value inside that range stays as it is.
  for (const auto& [h, want] : {std::pair{20.0, 48.0}, std::pair{900.0, 640.0}, std::pair{160.0, 160.0}})
    EXPECT_EQ(card::fit_height(h), want) << h;
}

// What the bodies answer before they would touch a window: no application
// handle is needed, so none is given.
TEST(SideWindows, RefusalsBeforeAnyWindowWork) {
  captions::Bodies strip;
  card::Bodies offers;
  side::Bodies bodies{{.captions = &strip, .card = &offers}};
  // Takes the call by value, so each body gets a named object it can bind by reference.
  const auto run = [&](nupi::Call c, auto&& body) { return dump(body(c)); };
  using A = nupi::args::caption_resize;
  using H = nupi::args::card_height;
  // The bodies run while this table is being filled, in row order, and the loop below just
  // compares. The rows from the wrong window mostly carry good arguments, so the refusal comes
  // from the window. The captions commands answer with errors, while the card commands answer with
  // ordinary values: "obsolete" for a height and null for a subject.
  const struct {
    const char* what;
    std::string got, want;
  } cases[] = {
      {"resize inf", run({"caption_resize", "captions"}, [&](auto& c) { return bodies.caption_resize(c, A{INF, 80, 1}); }),
       "error: invalid captions size"},
      {"resize NaN", run({"caption_resize", "captions"}, [&](auto& c) { return bodies.caption_resize(c, A{500, NaN, 1}); }),
       "error: invalid captions size"},
      {"resize from main", run({"caption_resize", "main"}, [&](auto& c) { return bodies.caption_resize(c, A{500, 80, 1}); }),
       "error: invalid captions size"},
      {"frame from captions",
       run({"caption_frame", "captions"},
           [&](auto& c) { return bodies.caption_frame(c, nupi::args::caption_frame{Json::object(), true}); }),
       "error: captions frame needs the main window"},
      {"ready from main", run({"caption_ready", "main"}, [&](auto& c) { return bodies.caption_ready(c); }),
       "error: only the captions window can say it is ready"},
      {"action from main",
       run({"caption_action", "main"},
           [&](auto& c) { return bodies.caption_action(c, nupi::args::caption_action{"hide"}); }),
       "error: only the captions window has these controls"},
      {"height NaN", run({"card_height", "call-card"}, [&](auto& c) { return bodies.card_height(c, H{"c1", NaN, true}); }),
       "\"obsolete\""},
      {"height -inf",
       run({"card_height", "call-card"}, [&](auto& c) { return bodies.card_height(c, H{"c1", -INF, std::nullopt}); }),
       "\"obsolete\""},
      {"height from main", run({"card_height", "main"}, [&](auto& c) { return bodies.card_height(c, H{"c1", 100, true}); }),
       "\"obsolete\""},
      {"subject from main", run({"card_subject", "main"}, [&](auto& c) { return bodies.card_subject(c); }), "null"},
      {"subject, no offer", run({"card_subject", "call-card"}, [&](auto& c) { return bodies.card_subject(c); }), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

}  // namespace
