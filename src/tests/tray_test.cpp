// The tray's pure parts: words, menu, record presses, the watcher's ticks
// against a scripted engine and icon, the badge images.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "dispatch.hpp"
#include "tray.hpp"

namespace {

using nupi::Json;
using tray::Status;
using Clock = std::chrono::steady_clock;

// The smallest complete set of words, each a different letter, so a mixed-up field shows at once.
Json eight() {
  return {{"open", "o"},     {"record", "r"},    {"stop", "s"},      {"updates", "u"},
          {"report", "p"},   {"quit", "q"},      {"recording", "R"}, {"stuck", "S"}};
}

// Words may come as an object or as an array in the fixed order open, record, stop, updates,
// report, quit, recording, stuck. The last two are tooltips.
TEST(TrayWords, ObjectOrArrayOfEightElseAClearError) {
  auto with_extra = eight();
  // An unknown key is ignored even when its value is not text.
  with_extra["other"] = 1;
  for (const Json& good : {eight(), with_extra, Json::array({"o", "r", "s", "u", "p", "q", "R", "S"})}) {
    auto w = tray::words_from_json(good);
    ASSERT_TRUE(w.has_value()) << good.dump() << " " << w.error();
    EXPECT_EQ(w->open, "o");
    EXPECT_EQ(w->updates, "u");
    EXPECT_EQ(w->quit, "q");
    EXPECT_EQ(tray::tooltips_of(*w).recording, "R");
    EXPECT_EQ(tray::tooltips_of(*w).stuck, "S");
  }
  auto missing = eight();
  missing.erase("stuck");
  auto number = eight();
  number["stop"] = 3;
  struct Bad {
    Json v;
    std::string says;
  };
  // Each row breaks one rule: a missing key, a wrong type, a short array, a wrong type inside an
  // array, or neither shape. The test looks for a part of the message, so the wording around it
  // may change.
  for (const auto& [v, says] : std::vector<Bad>{{missing, "missing field `stuck`"},
                                                {number, "field `stop` is not a string"},
                                                {Json::array({"a", "b", "c", "d", "e", "f", "g"}), "expected 8"},
                                                {Json::array({"a", "b", "c", "d", "e", "f", "g", 1}), "not a string"},
                                                {Json(true), "expected the tray texts"}}) {
    auto w = tray::words_from_json(v);
    ASSERT_FALSE(w.has_value()) << v.dump();
    EXPECT_NE(w.error().find(says), std::string::npos) << w.error();
  }
}

TEST(TrayWords, BuiltInTextsAndTheMenuTheyMake) {
  const tray::TrayWords w;
  // The punctuation is spelled out as UTF-8 bytes, so the check doesn't depend on how the compiler
  // reads this source file.
  EXPECT_EQ(w.report, "Report a Problem\xE2\x80\xA6");
  EXPECT_EQ(w.updates, "Check for Updates\xE2\x80\xA6");
  EXPECT_EQ(w.stuck, "Recording stopped \xC2\xB7 Nupi cannot hear the meeting audio.");
  auto menu = tray::tray_menu(w);
  ASSERT_TRUE(menu.has_value());
  std::vector<std::pair<std::string, std::string>> got;
  // Separators are shown as a dash, which keeps their place in the compared list. The updates text
  // is part of the words but has no entry in this menu.
  for (const auto& m : *menu) got.emplace_back(m.separator ? "-" : m.id, m.text);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"open", "Open Nupi"},
                                                                  {"record", "New recording"},
                                                                  {"stop", "Stop"},
                                                                  {"-", ""},
                                                                  {"report", w.report},
                                                                  {"-", ""},
                                                                  {"quit", "Quit"}}));
  auto empty = w;
  empty.stop.clear();
  // One empty text makes the whole menu fail, so no menu with a blank entry is built.
  EXPECT_FALSE(tray::tray_menu(empty).has_value());
}

// The dispatcher lets the array form through to the body and refuses other
// shapes with its invalid-argument message.
TEST(TrayWords, DispatcherPassesTheArrayForm) {
  tray::Bodies bodies;
  nupi::svc::Services services{};
  services.tray = &bodies;
  nupi::Dispatcher d(services, {});
  auto ask = [&](const Json& words) {
    std::optional<nupi::Answer> out;
    nupi::Invocation inv;
    inv.name = "tray_words";
    inv.payload = Json{{"words", words}};
    inv.window = "main";
    inv.respond = [&](nupi::Answer a) { out = std::move(a); };
    EXPECT_TRUE(d.dispatch(std::move(inv)));
    // Throws if the dispatcher gave no answer, which ends the test with a failure.
    return out.value();
  };
  auto arr = ask(Json::array({"o", "r", "s", "u", "p", "q", "R", "S"}));
  ASSERT_FALSE(arr.has_value());
  // This error comes from the body, since no tray was started. It proves that the array got past
  // the dispatcher's argument check, unlike the two shapes below.
  EXPECT_EQ(arr.error(), "the tray is not up");
  auto seven = ask(Json::array({"o", "r", "s", "u", "p", "q", "R"}));
  ASSERT_FALSE(seven.has_value());
  EXPECT_NE(seven.error().find("invalid args `words` for command `tray_words`"), std::string::npos) << seven.error();
  auto text = ask(Json("words"));
  ASSERT_FALSE(text.has_value());
  EXPECT_NE(text.error().find("invalid args `words`"), std::string::npos) << text.error();
}

// An entry is listed as id, source, age in milliseconds and a same-account flag. Listing the
// presses also stores the account given as the one last told, and a press remembers what was
// stored when it was queued.
TEST(RecordPresses, SameAccountFlagsFollowWhatThePageLastSaid) {
  tray::TraySignals s;
  // One fixed start time makes the ages exact: 5 and 1500 milliseconds, however slowly the test
  // runs.
  const auto t0 = Clock::now();
  const auto before = s.queue("tray", t0);  // never told
  auto first = s.pending("acct-1", t0 + std::chrono::milliseconds(5));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], Json::array({before, "tray", 5, true}));
  // Listing does not remove the press, so it appears again, older. This call also tells the
  // signals that there is no account, which the next queued press picks up.
  EXPECT_EQ(s.pending(std::nullopt, t0 + std::chrono::milliseconds(1500))[0][2], 1500);

  const auto told_none = s.queue("pill", t0);  // told none
  (void)s.pending("acct-1", t0);
  const auto told_id = s.queue("voice", t0);  // told "acct-1"
  struct Case {
    std::optional<std::string> account;
    std::vector<bool> same;  // before, told_none, told_id
  };
  // A press queued before the page said anything counts as the same account for all four callers.
  // One queued under "no account" matches just a caller without one, and an empty text is an
  // account of its own, different from none.
  for (const auto& c : std::vector<Case>{{std::nullopt, {true, true, false}},
                                         {"acct-1", {true, false, true}},
                                         {"acct-2", {true, false, false}},
                                         {"", {true, false, false}}}) {
    // Each round stores another account as last told, yet the flags of queued presses stay right,
    // because every press keeps the value from its own queuing.
    auto list = s.pending(c.account, t0);
    ASSERT_EQ(list.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(list[i][3], c.same[i]) << list.dump() << " " << i;
  }
  EXPECT_EQ(s.pending(std::nullopt, t0)[1][1], "pill");

  // A claim takes the press out of the queue, so a second claim of the same id fails and one press
  // can't start two recordings. The remaining presses keep their order.
  EXPECT_TRUE(s.claim(told_none));
  EXPECT_FALSE(s.claim(told_none));
  EXPECT_FALSE(s.claim("not-queued"));
  auto left = s.pending(std::nullopt, t0);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0][0], before);
  EXPECT_EQ(left[1][0], told_id);
}

// regex_match needs the whole text to fit, so the pattern fixes the length at 32 as well as the
// digits. The set drops duplicates, so its size of 1000 shows that no id came twice.
TEST(RecordPresses, IdsAre32HexAndDiffer) {
  std::set<std::string> seen;
  const std::regex hex("[0-9a-f]{32}");
  for (int i = 0; i < 1000; ++i) {
    auto id = tray::press_id();
    EXPECT_TRUE(std::regex_match(id, hex)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// A missing voice flag counts as the button.
TEST(RecordPresses, PillSourceByVoiceOrButton) {
  EXPECT_STREQ(tray::pill_source(true), "voice");
  EXPECT_STREQ(tray::pill_source(false), "pill");
  EXPECT_STREQ(tray::pill_source(std::nullopt), "pill");
}

// Another window gets an empty list and false, which are ordinary answers and not errors.
TEST(RecordPresses, OnlyMainListsOrClaims) {
  tray::Bodies b;
  nupi::Call pill{"pending_record_presses", "pill", nullptr};
  EXPECT_EQ(std::get<Json>(*b.pending_record_presses(pill, {std::nullopt})), Json::array());
  EXPECT_EQ(std::get<Json>(*b.claim_record_press(pill, {"x"})), false);
}

// A scripted engine and icon around one watcher.
struct Rig {
  // The watcher works on this same object, so a test can change the signals between ticks. It is
  // declared before the watcher and therefore outlives it.
  tray::TraySignals signals;
  tray::Engine::Seen seen;
  // Two parts: whether the name is known yet, and the name, which may be absent. An empty value
  // means "ask again later", while true with no name means the recording has none.
  tray::Engine::Name name{true, std::string("meeting-1")};
  // Names of particular mixers (by their value); others get `name`.
  std::map<int, tray::Engine::Name> names;
  std::vector<Status> images;
  // While this is set, changing the icon fails with the text and no image is recorded, so images
  // holds successful changes only.
  std::optional<std::string> icon_failure;
  std::vector<Json> states;
  std::vector<std::string> failures;
  std::unique_ptr<tray::Watcher> w;

  // Every port points back into this object through this, so a Rig has to stay where it was built.
  Rig() {
    tray::WatchPorts ports;
    ports.engine.look = [this] { return seen; };
    ports.engine.recording_id = [this](const tray::MixerRef& ref) {
      // The mixer is held weakly and without its type. Casting back to int is right because record
      // puts in nothing else. A mixer that is gone locks to null and falls through to the common
      // name.
      auto held = std::static_pointer_cast<int>(ref.lock());
      if (held && names.contains(*held)) return names[*held];
      return name;
    };
    ports.set_image = [this](Status s) -> std::expected<void, std::string> {
      if (icon_failure) return std::unexpected(*icon_failure);
      images.push_back(s);
      return {};
    };
    ports.report = [this](const Json& j) { states.push_back(j); };
    ports.fail = [this](const std::string& t) { failures.push_back(t); };
    w = std::make_unique<tray::Watcher>(signals, std::move(ports));
  }
  // The cast drops the type but keeps the same owner, so the watcher can still tell one mixer from
  // another. The int inside is just a key for names.
  void record(const std::shared_ptr<int>& mixer) {
    seen.running = true;
    seen.current = std::static_pointer_cast<void>(mixer);
  }
  void none() { seen = {}; }
  std::vector<std::string> said() const {
    std::vector<std::string> out;
    for (const auto& s : states) out.push_back(s["state"]);
    return out;
  }
};

// The watcher reports changes, not ticks: repeated ticks in the same state add neither an image
// nor a state. All states of one recording carry the same session id, and the next recording gets
// a new one.
TEST(TrayWatcher, FollowsARecordingThroughStuckToIdle) {
  Rig r;
  // Starting out idle is not a change, so nothing is sent.
  for (int i = 0; i < 3; ++i) r.w->tick();
  EXPECT_TRUE(r.images.empty());
  EXPECT_TRUE(r.states.empty());

  r.signals.stuck = true;  // left from before: the new recording clears it
  auto mixer = std::make_shared<int>(1);
  r.record(mixer);
  r.w->tick();
  r.w->tick();
  EXPECT_EQ(r.images, std::vector<Status>{Status::Recording});
  ASSERT_EQ(r.states.size(), 1u);
  EXPECT_EQ(r.states[0]["state"], "recording");
  EXPECT_EQ(r.states[0]["recording_id"], "meeting-1");
  const std::string session = r.states[0]["capture_session"];
  EXPECT_TRUE(std::regex_match(session, std::regex("[0-9a-f]{16}"))) << session;
  // Compares the full text, which also fixes the key order and rules out extra keys.
  EXPECT_EQ(r.states[0].dump(), Json({{"state", "recording"}, {"capture_session", session}, {"recording_id", "meeting-1"}}).dump());

  // The stuck flag follows real booleans. The text "true" and the number 1 are ignored, so the
  // tick below finds nothing new.
  tray::stuck_heard(r.signals, Json("true"));
  tray::stuck_heard(r.signals, Json(1));
  r.w->tick();
  EXPECT_EQ(r.said(), std::vector<std::string>{"recording"});
  tray::stuck_heard(r.signals, Json(true));
  r.w->tick();
  tray::stuck_heard(r.signals, Json(false));
  r.w->tick();
  r.none();
  r.w->tick();
  r.w->tick();
  EXPECT_EQ(r.images, (std::vector<Status>{Status::Recording, Status::Stuck, Status::Recording, Status::Idle}));
  EXPECT_EQ(r.said(), (std::vector<std::string>{"recording", "stuck", "recording", "idle"}));
  for (const auto& s : r.states) EXPECT_EQ(s["capture_session"], session);

  auto next = std::make_shared<int>(2);
  r.record(next);
  r.w->tick();
  ASSERT_EQ(r.states.size(), 5u);
  EXPECT_NE(r.states[4]["capture_session"], session);
}

// The icon and the reported state part ways here: the icon changes at once, while the state waits
// until the recording's name is known.
TEST(TrayWatcher, WaitsForTheNameUntilTheRecordingEnds) {
  Rig r;
  auto mixer = std::make_shared<int>(1);
  r.name = {};  // mixer busy
  r.record(mixer);
  r.w->tick();
  r.w->tick();
  EXPECT_EQ(r.images, std::vector<Status>{Status::Recording});
  EXPECT_TRUE(r.states.empty());
  r.none();
  r.w->tick();  // forced: both states go out without a name
  ASSERT_EQ(r.said(), (std::vector<std::string>{"recording", "idle"}));
  EXPECT_TRUE(r.states[0]["recording_id"].is_null());

  // Pieces: known and none.
  r.name = {true, std::nullopt};
  auto day = std::make_shared<int>(3);
  r.record(day);
  r.w->tick();
  ASSERT_EQ(r.states.size(), 3u);
  // A name known to be absent is sent at once as null, without waiting for the recording to end.
  EXPECT_TRUE(r.states[2]["recording_id"].is_null());
}

// When one mixer directly follows another, the first recording's held-back state is sent without a
// name, and the new one follows with its own session. No idle state appears between them, since
// there was no tick without a recording.
TEST(TrayWatcher, AReplacedRecordingFlushesWithoutIdle) {
  Rig r;
  auto a = std::make_shared<int>(1), b = std::make_shared<int>(2);
  r.names[1] = {};  // the first one's name never comes
  r.names[2] = {true, std::string("second")};
  r.record(a);
  r.w->tick();
  r.record(b);
  r.w->tick();
  ASSERT_EQ(r.said(), (std::vector<std::string>{"recording", "recording"}));
  EXPECT_TRUE(r.states[0]["recording_id"].is_null());
  EXPECT_EQ(r.states[1]["recording_id"], "second");
  EXPECT_NE(r.states[0]["capture_session"], r.states[1]["capture_session"]);
  // The icon showed Recording throughout, so it was set once.
  EXPECT_EQ(r.images, std::vector<Status>{Status::Recording});
}

// A stop from the tray marks the mixer as stopping. From then on the watcher treats the recording
// as over, although the engine still reports it as running.
TEST(TrayWatcher, TrayStopCountsAsOverUntilTheEngineLetsGo) {
  Rig r;
  auto mixer = std::make_shared<int>(1);
  r.record(mixer);
  r.w->tick();
  {
    // The mark is set under the mutex that guards the mixers, and the block ends before the next
    // tick so that the lock is not held across it.
    std::lock_guard lock(r.signals.mixers_mu);
    r.signals.stopping_mixer = std::static_pointer_cast<void>(mixer);
  }
  r.w->tick();
  r.w->tick();  // the engine still holds it: stays idle, mark kept
  EXPECT_EQ(r.said(), (std::vector<std::string>{"recording", "idle"}));
  EXPECT_FALSE(r.signals.stopping_mixer.expired());
  // The mixer is still alive in this test, so an expired reference here means that the watcher
  // cleared it, not that the object went away.
  EXPECT_TRUE(r.signals.seen_mixer.expired() && !r.signals.seen_mixer.owner_before(tray::MixerRef{}));
  r.none();
  r.w->tick();
  // Once the engine reports no recording, the stopping mark has done its work and is dropped.
  // Keeping it until then is what stops the same mixer from showing as recording again.
  EXPECT_TRUE(r.signals.stopping_mixer.expired());
  EXPECT_EQ(r.images, (std::vector<Status>{Status::Recording, Status::Idle}));
  EXPECT_EQ(r.states.size(), 2u);
}

// A failing icon is retried on each tick but reported once per run of failures. The state is held
// back as well, so the page is not told of a recording the tray doesn't show yet.
TEST(TrayWatcher, RepeatedIconFailuresReportOnceAndBusyTicksDoNothing) {
  Rig r;
  auto mixer = std::make_shared<int>(1);
  r.record(mixer);
  r.icon_failure = "the tray folder is not a folder";
  for (int i = 0; i < 10; ++i) r.w->tick();
  EXPECT_EQ(r.failures.size(), 1u);
  EXPECT_TRUE(r.states.empty());
  // A busy tick breaks the run: the next failure is told again.
  r.seen.busy = true;
  r.w->tick();
  r.seen.busy = false;
  r.w->tick();
  EXPECT_EQ(r.failures.size(), 2u);
  r.icon_failure.reset();
  // The first tick after the icon works again catches up: the image is set and the waiting state
  // goes out.
  r.w->tick();
  EXPECT_EQ(r.images, std::vector<Status>{Status::Recording});
  EXPECT_EQ(r.said(), std::vector<std::string>{"recording"});
}

TEST(TrayIconEvents, OnlyAReleasedLeftClickShows) {
  using shell::tray::ButtonState;
  using shell::tray::IconEvent;
  using shell::tray::IconEventKind;
  using shell::tray::MouseButton;
  EXPECT_TRUE(tray::icon_event_shows({IconEventKind::Click, MouseButton::Left, ButtonState::Up}));
  // Each row differs from the accepted event in one field, so no single field decides by itself.
  // Acting on the release and not the press keeps one click from counting twice.
  for (const IconEvent& e : {IconEvent{IconEventKind::Click, MouseButton::Left, ButtonState::Down},
                             IconEvent{IconEventKind::Click, MouseButton::Right, ButtonState::Up},
                             IconEvent{IconEventKind::Click, MouseButton::Middle, ButtonState::Up},
                             IconEvent{IconEventKind::DoubleClick, MouseButton::Left, ButtonState::Up},
                             IconEvent{IconEventKind::Enter, MouseButton::Left, ButtonState::Up},
                             IconEvent{IconEventKind::Move, MouseButton::Left, ButtonState::Up},
                             IconEvent{IconEventKind::Leave, MouseButton::Left, ButtonState::Up}})
    EXPECT_FALSE(tray::icon_event_shows(e));
}

// The base is one flat opaque colour, so any pixel that differs from it was painted by the badge.
TEST(TrayImages, BadgesSitInTheLowerRightQuarter) {
  shell::Icon base{32, 32, std::vector<std::uint8_t>(4096, 0)};
  for (std::size_t i = 0; i < base.rgba.size(); i += 4) {
    base.rgba[i] = 10;
    base.rgba[i + 1] = 80;
    base.rgba[i + 2] = 200;
    base.rgba[i + 3] = 255;
  }
  // Pixels lie row by row with four bytes each, so (21, 24) starts at (24 × 32 + 21) × 4 = 3156.
  auto px = [](const shell::Icon& img, int x, int y) {
    const auto* p = &img.rgba[static_cast<std::size_t>((y * 32 + x) * 4)];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  const auto rec = tray::recording_image(base), stuck = tray::stuck_image(base);
  EXPECT_EQ(rec.rgba.size(), 4096u);
  // Points in the upper left and lower left must be untouched. The colour checks below use bounds
  // and not exact values, which leaves room for smoothed edges.
  EXPECT_EQ(px(rec, 4, 4), px(base, 4, 4));
  EXPECT_EQ(px(rec, 12, 28), px(base, 12, 28));
  const auto red = px(rec, 21, 24);
  EXPECT_GT(red[0], 200);
  EXPECT_LT(red[1], 60);
  EXPECT_LT(red[2], 60);
  const auto ring = px(rec, 24, 16);  // top of the disc: the light outline
  EXPECT_GT(ring[1], 150);
  const auto amber = px(stuck, 20, 24);
  EXPECT_GT(amber[0], 200);
  EXPECT_GT(amber[1], 120);
  EXPECT_LT(amber[2], 60);
  // The stuck badge carries a dark mark on its amber disc, which sets it apart from the recording
  // badge by shape as well as colour.
  const auto mark = px(stuck, 24, 22);
  EXPECT_LT(mark[0], 80);

  auto png = shell::tray::png(rec);
  ASSERT_TRUE(png.has_value()) << png.error();
  // A PNG file begins with one non-text byte, so the letters are at positions 1 to 3.
  EXPECT_EQ(std::string(png->begin() + 1, png->begin() + 4), "PNG");
  // A 32 × 32 image needs 4096 bytes. With 100 the size doesn't match, and the encoder must refuse
  // before it reads past the end.
  EXPECT_FALSE(shell::tray::png(shell::Icon{32, 32, std::vector<std::uint8_t>(100)}).has_value());
}

}  // namespace
