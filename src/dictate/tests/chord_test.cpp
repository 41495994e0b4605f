// The chord recogniser over sequences of modifier sets, the text form of
// chords, the configuration and choose mode's reports.
#include <gtest/gtest.h>

#include "dictate/chord.hpp"
#include "dictate/tests/trigger_print.hpp"

namespace {

using Events = std::vector<std::string>;

// Feeds the recogniser whole modifier masks and compares the events it answers with as text, then
// checks how chords are parsed and named. The remaining tests pass shortcuts and mouse buttons to
// configure and read the resulting slots and button mask, or capture what choosing and refusing
// report to the pages. Configuration and choose mode live in process-wide state, so those tests
// share a fixture that resets it afterwards.
std::array<std::uint32_t, chord::SLOTS> slots(std::initializer_list<std::uint32_t> codes) {
  std::array<std::uint32_t, chord::SLOTS> out{};
  std::size_t i = 0;
  // Order matters, as the first fitting slot wins. Slots left over stay 0, which means unused.
  for (auto c : codes) out[i++] = c;
  return out;
}

// One call of the recogniser: the full set of modifiers down at that moment, not the change, and
// the events that single call must return.
struct Step {
  std::uint32_t mods;
  Events events;
};

struct Sequence {
  const char* name;
  std::array<std::uint32_t, chord::SLOTS> keys;
  bool choosing;
  std::vector<Step> steps;
};

TEST(ChordRecogniser, SequencesOfModifierSets) {
  // 195 is 1 + 2 + 64 + 128, both ctrl bits and both super bits, so either side's key satisfies
  // its group: 65 (1 + 64) and 130 (2 + 128) both press it.
  const auto dflt = slots({195});
  // Shift shows how the slots change the meaning of a mask. With 195 alone, 81 (65 + 16) is a
  // style change within the held chord; with 243 also configured, the same 81 breaks 195, releases
  // it and presses 243, in that order.
  const std::vector<Sequence> table = {
      {"ctrl then super, release super", dflt, false, {{1, {}}, {65, {"Down 195"}}, {1, {"Up 195"}}, {0, {}}}},
      {"super then ctrl, release ctrl", dflt, false, {{64, {}}, {65, {"Down 195"}}, {64, {"Up 195"}}}},
      {"right keys work as either", dflt, false, {{2, {}}, {130, {"Down 195"}}, {0, {"Up 195"}}}},
      {"both ctrls, one let go keeps it", dflt, false, {{65, {"Down 195"}}, {67, {}}, {66, {}}, {64, {"Up 195"}}}},
      {"alt breaks a held chord", dflt, false, {{65, {"Down 195"}}, {69, {"ChordBroken"}}, {65, {}}, {0, {"Up 195"}}}},
      {"shift cycles the style", dflt, false, {{65, {"Down 195"}}, {81, {"NextStyle"}}, {65, {}}, {97, {"NextStyle"}}}},
      {"alt before the chord is whole prevents it", dflt, false, {{1, {}}, {5, {}}, {69, {}}, {65, {}}, {0, {}}}},
      {"ctrl-super to ctrl-super-shift switches", slots({195, 243}), false,
       {{65, {"Down 195"}}, {81, {"ChordBroken", "Up 195", "Down 243"}}, {65, {"Up 243"}}, {1, {}}}},
      {"right ctrl alone", slots({2}), false, {{1, {}}, {0, {}}, {2, {"Down 2"}}, {3, {"ChordBroken"}}, {0, {"Up 2"}}}},
      {"the first fitting slot wins", slots({0, 193, 195}), false, {{65, {"Down 193"}}, {64, {"Up 193"}}}},
      {"choose mode: right ctrl alone", dflt, true, {{2, {}}, {0, {"ChosenChord 2"}}}},
      {"choose mode: the union of all pressed", dflt, true, {{1, {}}, {65, {}}, {64, {}}, {0, {"ChosenChord 65"}}}},
      {"choose mode never presses", dflt, true, {{65, {}}, {0, {"ChosenChord 65"}}}},
  };
  for (const auto& seq : table) {
    // The recogniser remembers the held chord between calls, so a sequence starts with a fresh one
    // and its steps share it.
    chord::Chord c;
    for (const auto& step : seq.steps)
      EXPECT_EQ(trigger_print::texts(c.modifiers(step.mods, seq.keys, seq.choosing)), step.events)
          << seq.name << ", at mods " << step.mods;
  }
}

// Choose mode is switched on while 195 is already down. The held chord still takes shift as a
// style change, and letting go reports the union 81 as the choice before the release of 195.
TEST(ChordRecogniser, ChoiceMadeWhileAChordIsHeldComesBeforeItsRelease) {
  chord::Chord c;
  const auto keys = slots({195});
  EXPECT_EQ(trigger_print::texts(c.modifiers(65, keys, false)), Events{"Down 195"});
  EXPECT_EQ(trigger_print::texts(c.modifiers(81, keys, true)), Events{"NextStyle"});
  // The extra parentheses keep the comma between the braces from splitting the macro's arguments.
  EXPECT_EQ(trigger_print::texts(c.modifiers(0, keys, true)), (Events{"ChosenChord 81", "Up 195"}));
}

TEST(ChordText, ParseAndName) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t code;
  };
  // A plain name sets both sides of its group, so ctrl-win is 3 + 192 = 195, while a right- name
  // sets one bit. Order and repeats do not matter: ctrl-ctrl-alt is 3 + 12 = 15. A refused text
  // must also give code 0.
  const std::vector<Case> table = {
      {"ctrl-win", true, 195},    {"win-ctrl", true, 195},      {"ctrl-win-shift", true, 243},
      {"right-ctrl", true, 2},    {"right-alt", true, 8},       {"right-win", true, 128},
      {"right-shift", false, 0},  {"right-ctrl-alt", false, 0}, {"ctrl", false, 0},
      {"shift", false, 0},        {"ctrl-", false, 0},          {"-ctrl-win", false, 0},
      {"ctrl--win", false, 0},    {"ctrl-super", false, 0},     {"fn", false, 0},
      {"", false, 0},             {"Ctrl-Win", false, 0},       {"alt-shift", true, 60},
      {"ctrl-ctrl-alt", true, 15},
  };
  for (const auto& c : table) {
    const auto [ok, code] = chord::parse_on(c.text);
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(code, c.code) << c.text;
  }
  // Names come out in a fixed order of ctrl, alt, shift, win, so 243 reads ctrl-shift-win however
  // it was typed. Naming also covers codes that parsing refuses, such as a lone ctrl.
  const std::vector<std::pair<std::uint32_t, std::string>> names = {
      {195, "ctrl-win"}, {243, "ctrl-shift-win"}, {2, "right-ctrl"}, {8, "right-alt"}, {128, "right-win"},
      {1, "ctrl"},       {0, ""},                 {255, "ctrl-alt-shift-win"},         {32, "shift"}};
  for (const auto& [code, name] : names) EXPECT_EQ(chord::name_on(code), name) << code;
  for (std::uint32_t code = 0; code < 256; ++code) {
    // Parsing sets both sides of a plain group, so a one-sided code such as 65 cannot come back
    // from its name. Codes that widening would change are therefore left out of the round trip.
    if (chord::valid(code) && code == chord::widen(code)) {
      EXPECT_EQ(chord::parse_on(chord::name_on(code)).second, code) << code;
    }
  }
}

// Collects reports as event name and JSON text, so the order of the keys is compared too. The
// callback holds a pointer to this object and must not outlive it.
struct Emitted {
  std::vector<std::pair<std::string, std::string>> events;
  chord::Emit emit() {
    return [this](const std::string& e, const nlohmann::ordered_json& p) { events.emplace_back(e, p.dump()); };
  }
};

class Configuration : public ::testing::Test {
 protected:
  // Leaves the fn trigger as the sole one and choose mode off, so a test's slots, mouse mask or
  // unfinished choice do not reach the next test.
  void TearDown() override {
    chord::configure(true, {}, {}, {});
    trigger::CHOOSING = false;
  }
};

TEST_F(Configuration, ShortcutsBecomeSlots) {
  struct Case {
    const char* name;
    bool fn;
    std::vector<std::string> shortcuts;
    std::vector<std::uint32_t> keys;
  };
  // The fn trigger stands for ctrl-super and comes first, so writing ctrl-super out as well adds
  // nothing. In the last case ten shortcuts are given, and the ninth and tenth find no slot.
  const std::vector<Case> table = {
      {"fn alone", true, {}, {195}},
      {"nothing", false, {}, {}},
      {"super is spelled win inside", false, {"ctrl-super", "ctrl-super-shift"}, {195, 243}},
      {"win written out is skipped", false, {"ctrl-win", "alt-super"}, {204}},
      {"not triggers", false, {"right-shift", "ctrl", "right-alt", "fn", "right-super"}, {128}},
      {"duplicates once", true, {"ctrl-super", "super-ctrl", "right-ctrl"}, {195, 2}},
      {"only eight", false,
       {"ctrl-alt", "ctrl-shift", "ctrl-super", "alt-shift", "alt-super", "shift-super", "ctrl-alt-shift",
        "ctrl-alt-super", "alt-shift-super", "right-ctrl"},
       {15, 51, 195, 60, 204, 240, 63, 207}},
  };
  for (const auto& c : table) {
    chord::configure(c.fn, {}, c.shortcuts, {});
    std::vector<std::uint32_t> keys;
    // Unused slots hold 0 and are passed over, which leaves the configured codes in their order.
    for (auto k : chord::configured())
      if (k) keys.push_back(k);
    EXPECT_EQ(keys, c.keys) << c.name;
  }
}

TEST_F(Configuration, MiceKeepOnlyTwoToSixtyThree) {
  // Button n becomes bit n of a 64-bit mask, so 63 is the highest that fits. The value 1LL << 40
  // shows that a large number is refused and not cut down to a small one.
  const std::vector<std::int64_t> mice = {-1, 0, 1, 2, 3, 27, 63, 64, 1LL << 40};
  chord::configure(true, mice, {}, {});
  EXPECT_EQ(trigger::MICE.load(), (1ull << 2) | (1ull << 3) | (1ull << 27) | (1ull << 63));
}

TEST_F(Configuration, PermissionIsAskedOnlyWhenArmedWithTriggers) {
  int asked = 0;
  // The comma expression counts the call and answers true, so the count tells whether configure
  // asked at all.
  const auto armed = [&] { return ++asked, true; };
  chord::configure(false, {}, {}, armed);
  EXPECT_EQ(asked, 0);
  chord::configure(true, {}, {}, armed);
  EXPECT_EQ(asked, 1);
}

TEST_F(Configuration, ChooseModeReports) {
  struct Case {
    std::uint32_t code;
    std::string event;
    std::string payload;
    bool still_choosing;
  };
  const std::vector<Case> table = {
      {2, "dictate-trigger-chosen", "\"right-ctrl\"", false},
      {128, "dictate-trigger-chosen", "\"right-super\"", false},
      {65, "dictate-trigger-chosen", "\"ctrl-super\"", false},
      {81, "dictate-trigger-chosen", "\"ctrl-shift-super\"", false},
      {8, "dictate-trigger-refused", R"({"why":"altgr","keys":"right-alt"})", true},
      {1, "dictate-trigger-refused", R"({"why":"alone","keys":"ctrl"})", true},
      {3, "dictate-trigger-refused", R"({"why":"alone","keys":"ctrl"})", true},
      {48, "dictate-trigger-refused", R"({"why":"alone","keys":"shift"})", true},
      {32, "dictate-trigger-refused", R"({"why":"alone","keys":"shift"})", true},
  };
  for (const auto& c : table) {
    // An accepted choice turns choose mode off, so it is turned on again for each case. A refusal
    // must leave it on, letting the user try another chord.
    trigger::CHOOSING = true;
    Emitted out;
    chord::chosen(out.emit(), c.code);
    ASSERT_EQ(out.events.size(), 1u) << c.code;
    EXPECT_EQ(out.events[0].first, c.event) << c.code;
    EXPECT_EQ(out.events[0].second, c.payload) << c.code;
    EXPECT_EQ(trigger::CHOOSING.load(), c.still_choosing) << c.code;
  }
}

TEST_F(Configuration, RefusalNamesTheWholeGroups) {
  // A one-sided code is named by its group, and an empty set is still reported once, with empty
  // keys.
  const std::vector<std::pair<std::uint32_t, std::string>> table = {
      {1, R"({"why":"letter","keys":"ctrl"})"},
      {65, R"({"why":"letter","keys":"ctrl-super"})"},
      {0, R"({"why":"letter","keys":""})"},
  };
  for (const auto& [code, payload] : table) {
    Emitted out;
    chord::refuse(out.emit(), "letter", code);
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(out.events[0].first, "dictate-trigger-refused");
    EXPECT_EQ(out.events[0].second, payload) << code;
  }
}

}  // namespace
