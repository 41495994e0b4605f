// The dispatcher end to end: names, argument decoding with the texts the
// pages see, sync and async running, and the bodies it answers itself.
#include <gtest/gtest.h>

#include <deque>
#include <optional>

#include "desktop_bodies.hpp"
#include "device_facts.hpp"
#include "dispatch.hpp"
#include "side/notify.hpp"

namespace {

using nupi::Answer;
using nupi::Bytes;
using nupi::Dispatcher;
using nupi::Input;
using nupi::Invocation;
using nupi::Json;

// Runs one invocation through a dispatcher whose tasks run at once.
struct Outcome {
  // Kept apart from the answer because a known name can be accepted by dispatch while its answer
  // is still to come from a task.
  bool recognised = false;
  // Empty means respond was never called, which differs from an Answer that holds an error.
  std::optional<Answer> answer;
};

// The respond callback writes into the local o by reference, so this helper only suits commands
// that answer before dispatch returns. Tests that hold tasks back build their own Invocation, with
// a result variable that lives long enough.
Outcome call(Dispatcher& d, std::string name, Input payload = Json::object(), std::string window = "main") {
  Outcome o;
  Invocation inv;
  inv.name = std::move(name);
  inv.payload = std::move(payload);
  inv.window = std::move(window);
  inv.respond = [&](Answer a) { o.answer = std::move(a); };
  o.recognised = d.dispatch(std::move(inv));
  return o;
}

// No answer and a successful answer both give the marker text, so a failed expectation prints a
// readable string instead of dereferencing an empty optional.
std::string error_of(const Outcome& o) {
  if (!o.answer || o.answer->has_value()) return "<no error>";
  return o.answer->error();
}

// The first star opens the optional and the second the expected, which leaves the variant of Json
// or Bytes. A Bytes reply therefore reads as "<no value>" here, and tests of raw bytes have to
// open the answer themselves.
Json value_of(const Outcome& o) {
  if (!o.answer || !o.answer->has_value() || !std::holds_alternative<Json>(**o.answer)) return "<no value>";
  return std::get<Json>(**o.answer);
}

// Only the desktop and side services are filled in, so commands belonging to other owners find no
// body and get the "not available yet" error. The dispatcher keeps pointers to the two bodies,
// which is why they are declared before d: they are built first and destroyed last.
class DispatchTest : public ::testing::Test {
 protected:
  // The callback only counts. It may name shown, which is declared later, because it runs on a
  // dispatched command and not during construction.
  nupi::DesktopBodies desktop{[this](shell::App*) { ++shown; }};
  notify::Notices notices;
  int shown = 0;
  Dispatcher d{nupi::svc::Services{.desktop = &desktop, .side = &notices}, {}};
};

TEST_F(DispatchTest, UnknownNamesAreNotAnswered) {
  // Names must match exactly: a capital letter, a trailing space or a plugin prefix is enough to
  // miss. On a miss respond is never called, so the caller has to produce the not_found text
  // itself.
  for (const char* name : {"Show_window", "show_window ", "abcdef", "aaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                           "plugin:capture|capture_status", "capture_status"}) {
    SCOPED_TRACE(name);
    auto o = call(d, name);
    EXPECT_FALSE(o.recognised);
    EXPECT_FALSE(o.answer.has_value());
  }
  EXPECT_EQ(Dispatcher::not_found("Show_window"), "Command Show_window not found");
  // Two spaces stand before "not found": one belongs to the name as it was sent and one is the
  // separator.
  EXPECT_EQ(Dispatcher::not_found("show_window "), "Command show_window  not found");
}

TEST_F(DispatchTest, ArgumentDecodingTexts) {
  const Bytes bytes{1, 2, 3};
  // Each text names the argument and the command, then the reason: a missing key, a bytes payload
  // or a wrong type. A payload that is an array counts as lacking the key. For u64 the stored kind
  // of number decides, so 2.0 is refused although its value is whole, and -1 is refused as a
  // value, not as a type.
  const struct {
    const char* name;
    // An Input can hold Json or raw Bytes, which lets a row send a payload that has no keys at
    // all.
    Input payload;
    std::string error;
  } cases[] = {
      {"set_autostart", Json::object(),
       "invalid args `on` for command `set_autostart`: command set_autostart missing required key on"},
      {"set_autostart", Json{{"on", "yes"}},
       "invalid args `on` for command `set_autostart`: invalid type: string \"yes\", expected a boolean"},
      {"set_autostart", Json{{"on", nullptr}},
       "invalid args `on` for command `set_autostart`: invalid type: null, expected a boolean"},
      {"set_autostart", bytes,
       "invalid args `on` for command `set_autostart`: command set_autostart expected a value for key on but the "
       "IPC call used a bytes payload"},
      {"set_autostart", Json::array({true}),
       "invalid args `on` for command `set_autostart`: command set_autostart missing required key on"},
      {"opens_scheme", Json{{"scheme", 5}},
       "invalid args `scheme` for command `opens_scheme`: invalid type: integer `5`, expected a string"},
      {"dictate_settled", Json{{"id", -1}},
       "invalid args `id` for command `dictate_settled`: invalid value: integer `-1`, expected u64"},
      {"dictate_settled", Json{{"id", 1.5}},
       "invalid args `id` for command `dictate_settled`: invalid type: floating point `1.5`, expected u64"},
      {"dictate_settled", Json{{"id", 2.0}},
       "invalid args `id` for command `dictate_settled`: invalid type: floating point `2.0`, expected u64"},
      {"dictate_settled", Json{{"id", "7"}},
       "invalid args `id` for command `dictate_settled`: invalid type: string \"7\", expected u64"},
      // The first failing argument in body order is the one reported.
      {"helper_tile", Json{{"x", "a"}},
       "invalid args `x` for command `helper_tile`: invalid type: string \"a\", expected f64"},
      {"helper_tile", Json{{"x", 1}, {"y", 2.5}, {"h", 4}},
       "invalid args `w` for command `helper_tile`: command helper_tile missing required key w"},
      {"pending_record_presses", Json{{"account", 3}},
       "invalid args `account` for command `pending_record_presses`: invalid type: integer `3`, expected a string"},
      {"dictate_triggers", Json{{"fnOn", true}, {"mice", Json::array({1, "2"})}, {"shortcuts", Json::array()}},
       "invalid args `mice` for command `dictate_triggers`: invalid type: string \"2\", expected i64"},
      {"dictate_triggers", Json{{"fnOn", true}, {"mice", Json::object()}, {"shortcuts", Json::array()}},
       "invalid args `mice` for command `dictate_triggers`: invalid type: map, expected a sequence"},
      // The tray's words may be their array of eight; any other kind is refused.
      {"tray_words", Json{{"words", "open"}},
       "invalid args `words` for command `tray_words`: invalid type: string \"open\", expected struct TrayWords"},
      {"pill_size", Json{{"width", 1}, {"height", 2}, {"layout", "x"}},
       "invalid args `layout` for command `pill_size`: invalid type: string \"x\", expected struct Layout"},
      {"dictation_settled", Json{{"id", "a"}, {"user", "u"}, {"measured", false}},
       "invalid args `measured` for command `dictation_settled`: invalid type: boolean `false`, expected struct "
       "Measured"},
      {"post_update_notice", Json{{"version", "1"}, {"title", "t"}},
       "invalid args `body` for command `post_update_notice`: command post_update_notice missing required key body"},
      {"crash_reports_ack", bytes,
       "invalid args `ids` for command `crash_reports_ack`: command crash_reports_ack expected a value for key ids "
       "but the IPC call used a bytes payload"},
      {"linux_talk_send", Json{{"id", "a"}, {"message", Json::array()}},
       "invalid args `message` for command `linux_talk_send`: invalid type: sequence, expected a string"},
      {"dictate_settled", Json{{"id", "line\nbreak \"q\""}},
       "invalid args `id` for command `dictate_settled`: invalid type: string \"line\\nbreak \\\"q\\\"\", expected u64"},
  };
  // The trace carries the expected text as well as the name, since many rows share a command. A
  // decoding failure still counts as recognised: the name was found, and the refusal travels
  // through respond.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + std::string(" ") + c.error);
    auto o = call(d, c.name, c.payload);
    EXPECT_TRUE(o.recognised);
    EXPECT_EQ(error_of(o), c.error);
  }
}

TEST_F(DispatchTest, ArgumentsThatAdmitNullMayBeMissing) {
  // These reach their (not yet available) bodies: decoding passed.
  const struct {
    const char* name;
    Json payload;
  } cases[] = {
      {"pending_record_presses", Json::object()},
      {"pending_record_presses", Json{{"account", nullptr}}},
      {"calendar_authorize", Json{{"apiBase", "https://a"}, {"token", "t"}, {"provider", "google"}}},
      {"pill_record", Json::object()},
      {"pill_size", Json{{"width", 0}, {"height", 0}}},
      // The layout's array of eight and the spot's one-key object reach their readers.
      {"pill_size", Json{{"width", 4}, {"height", 4}, {"layout", Json{1, "top", nullptr, nullptr, nullptr, nullptr, 0, 0}}}},
      {"pill_shown", Json{{"on", true}, {"spot", Json{{"top", nullptr}}}}},
      {"pill_shown", Json{{"on", true}}},
      {"caption_frame", Json{{"start", true}}},
      {"card_height", Json{{"id", "x"}, {"height", 100}}},
      {"permissions_mic_check", Json{{"micUid", nullptr}}},
      {"dictate_settled", Json{{"id", 18446744073709551615ull}}},
  };
  // The last row sends 18446744073709551615, which is 2^64 - 1 and the largest u64, so it marks
  // the upper edge of what decoding lets through. The account rows show that a missing key and an
  // explicit null are treated alike.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = call(d, c.name, c.payload);
    EXPECT_EQ(error_of(o), std::string(c.name) + " is not available yet in this build");
  }
}

TEST_F(DispatchTest, OwnSmallCommands) {
  // The same word comes back in two ways: set_autostart fails with it as an error, while
  // autostart_status succeeds with it as its value. Callers must not confuse the two.
  EXPECT_EQ(error_of(call(d, "set_autostart", Json{{"on", true}})), "unsupported");
  // The extra key app does not disturb decoding, because the payload may hold keys the command
  // does not read.
  EXPECT_EQ(error_of(call(d, "set_autostart", Json{{"on", false}, {"app", 1}})), "unsupported");
  EXPECT_EQ(value_of(call(d, "autostart_status")), "unsupported");
  // A command without arguments never looks into its payload, so even raw bytes are accepted.
  EXPECT_EQ(value_of(call(d, "autostart_status", Bytes{9})), "unsupported");
  EXPECT_EQ(value_of(call(d, "opens_scheme", Json{{"scheme", "mailto"}})), nullptr);
  EXPECT_EQ(value_of(call(d, "show_window", Json{{"window", "pill"}})), nullptr);
  // Only show_window reaches the fixture's callback, so the count is exactly one after all the
  // calls above.
  EXPECT_EQ(shown, 1);
}

TEST_F(DispatchTest, OtherSubsystemsAnswerNotAvailable) {
  // The id, ticket and fallback are all readable here, so the answer is about the absent body and
  // not about an argument.
  EXPECT_EQ(error_of(call(d, "dictate_connect",
                          Json{{"id", 1}, {"ticket", Json{{"engine", "soniox"}, {"key", "k"}}}, {"fallback", "en"}})),
            "dictate_connect is not available yet in this build");
  EXPECT_EQ(error_of(call(d, "request_quit")), "request_quit is not available yet in this build");
  EXPECT_EQ(error_of(call(d, "dictate_permitted")), "dictate_permitted is not available yet in this build");
  EXPECT_EQ(error_of(call(d, "dictation_trusted")), "dictation_trusted is not available yet in this build");
  EXPECT_EQ(error_of(call(d, "offer_state")), "offer_state is not available yet in this build");
}

// The Linux owner answers both readiness commands with one body; off
// Wayland (this test's session) input needs no broker.
TEST(Dispatch, PermittedAndTrustedGiveOneAnswer) {
  nupi::LinuxFacts facts;
  Dispatcher d{nupi::svc::Services{.integration = &facts}, {}};
  // The two calls come from different windows to show that the window label has no influence on
  // the answer.
  const auto a = value_of(call(d, "dictate_permitted", Json::object(), "pill"));
  const auto b = value_of(call(d, "dictation_trusted", Json::object(), "captions"));
  EXPECT_EQ(a, b);
  // The expected value is worked out from the session at run time. It also forces a real boolean:
  // two "<no value>" markers would be equal to each other, but not to true or false.
  EXPECT_EQ(a, linux_input::session_type() != "wayland");
}

// A body that records what it was given.
struct Probe : nupi::svc::Linux {
  // Holds the window of the latest call only, as each call overwrites it.
  std::string window;
  int permitted_calls = 0;
  Answer permitted(const nupi::Call& c) override {
    ++permitted_calls;
    window = c.window;
    return nupi::json(true);
  }
  Answer linux_talk_close(const nupi::Call&, const nupi::args::linux_talk_close&) override {
    // Thrown on purpose, so that the test can see the dispatcher turn it into an error answer.
    throw std::runtime_error("boom");
  }
};
struct Clip : nupi::svc::Dictate {
  Answer wake_clip(const nupi::Call&, const nupi::args::wake_clip& a) override {
    // Only the low byte of the id survives the cast: 7 gives {7, 0x52}, and 263 would give the
    // same.
    return nupi::Reply{Bytes{static_cast<std::uint8_t>(a.id), 0x52}};
  }
};

// A ticket that does not read is refused in the argument wording, and the
// engine's body never sees it; both of its forms that do read reach it.
TEST(Dispatch, DictateConnectReadsTheTicketFirst) {
  struct Connect : nupi::svc::Dictate {
    // Grows by one for each call that gets through, so its size tells whether the body ran.
    std::vector<Json> tickets;
    Answer dictate_connect(const nupi::Call&, const nupi::args::dictate_connect& a) override {
      tickets.push_back(a.ticket);
      return nupi::json(nullptr);
    }
  } connect;
  Dispatcher d{nupi::svc::Services{.dictate = &connect}, {}};
  // Everything except the ticket is valid, so any refusal must come from the ticket.
  auto with = [](Json ticket) { return Json{{"id", 1}, {"ticket", std::move(ticket)}, {"fallback", "en"}}; };
  const std::string refused = "invalid args `ticket` for command `dictate_connect`: ";
  // The object form needs engine and key, ignores unknown keys, and refuses null for terms even
  // though terms may be left out. The array form is positional: three elements are enough, and
  // eight are too many for the seven fields.
  struct Case {
    Json ticket;
    std::string error;  // empty: accepted
  } cases[] = {
      {Json::object(), refused + "missing field `engine`"},
      {Json{{"engine", "soniox"}}, refused + "missing field `key`"},
      {Json{{"engine", "soniox"}, {"key", "k"}, {"terms", nullptr}}, refused + "invalid type: null, expected a sequence"},
      {Json::array({"soniox", nullptr, "k", nullptr, nullptr, Json::array(), nullptr, 8}),
       refused + "invalid length 8, expected struct Ticket with 7 elements"},
      {"soniox", refused + "invalid type: string \"soniox\", expected struct Ticket"},
      {Json::array({"soniox", nullptr, "k"}), ""},
      {Json{{"engine", "Soniox"}, {"key", "k"}, {"extra", 1}}, ""},
  };
  std::size_t accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticket.dump());
    auto o = call(d, "dictate_connect", with(c.ticket));
    if (c.error.empty()) {
      EXPECT_EQ(value_of(o), nullptr);
      ++accepted;
    } else {
      EXPECT_EQ(error_of(o), c.error);
    }
    // Checked after accepted and refused rows alike: a refusal must leave the number of recorded
    // tickets where it was.
    EXPECT_EQ(connect.tickets.size(), accepted) << "the body ran for a refused ticket";
  }
}

TEST(Dispatch, SharedArmInjectedWindowBytesAndFaults) {
  Probe probe;
  Clip clip;
  Dispatcher d{nupi::svc::Services{.dictate = &clip, .integration = &probe}, {}};
  auto a = call(d, "dictate_permitted", Json{{"window", "evil"}}, "pill");
  // Both names land in Probe::permitted, which is why one counter reaches two.
  auto b = call(d, "dictation_trusted", Json::object(), "captions");
  EXPECT_EQ(value_of(a), true);
  EXPECT_EQ(value_of(b), true);
  EXPECT_EQ(probe.permitted_calls, 2);
  EXPECT_EQ(probe.window, "captions");  // from the invocation, never the payload

  auto bytes = call(d, "wake_clip", Json{{"id", 7}});
  // Stops the test here if there is no value, because the next line dereferences both layers.
  ASSERT_TRUE(bytes.answer && bytes.answer->has_value());
  EXPECT_EQ(std::get<Bytes>(**bytes.answer), (Bytes{7, 0x52}));

  // An exception in a body is an answer, not a crash.
  EXPECT_EQ(error_of(call(d, "linux_talk_close", Json{{"id", "c"}})), "linux_talk_close failed: boom");
}

TEST(Dispatch, SyncAnswersAtOnceAsyncInItsTask) {
  std::deque<std::function<void()>> tasks;
  notify::Notices notices;
  // This runner only stores the task, so nothing asynchronous happens until the loop further down
  // runs the queue.
  Dispatcher d{nupi::svc::Services{.side = &notices}, [&](std::function<void()> t) { tasks.push_back(std::move(t)); }};

  // The call helper is fine for this one since a synchronous command answers before dispatch
  // returns. The two below answer later and therefore write into locals of the test.
  auto sync = call(d, "autostart_status");
  EXPECT_TRUE(sync.answer.has_value());
  EXPECT_TRUE(tasks.empty());

  std::optional<Answer> got;
  Invocation inv;
  inv.name = "open_notice_settings";
  inv.respond = [&](Answer a) { got = std::move(a); };
  EXPECT_TRUE(d.dispatch(std::move(inv)));
  // dispatch has already returned true, so being recognised says nothing about being finished.
  EXPECT_FALSE(got.has_value());
  ASSERT_EQ(tasks.size(), 1u);

  // Arguments are read inside the task too: a bad one fails there.
  std::optional<Answer> bad;
  Invocation inv2;
  inv2.name = "post_stuck_notice";
  inv2.payload = Json{{"title", "t"}};
  inv2.respond = [&](Answer a) { bad = std::move(a); };
  EXPECT_TRUE(d.dispatch(std::move(inv2)));
  EXPECT_FALSE(bad.has_value());

  // Runs the tasks in the order they were queued, and removes each one only after it has returned.
  while (!tasks.empty()) {
    tasks.front()();
    tasks.pop_front();
  }
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(std::get<Json>(**got), false);
  ASSERT_TRUE(bad && !bad->has_value());
  EXPECT_EQ(bad->error(),
            "invalid args `body` for command `post_stuck_notice`: command post_stuck_notice missing required key body");
}

TEST(Dispatch, BlockingOwnersGoToTheBlockingPool) {
  std::vector<std::string> ran;
  Dispatcher d{nupi::svc::Services{}, [&](std::function<void()> t) { ran.push_back("task"); t(); },
               [&](std::function<void()> t) { ran.push_back("blocking"); t(); }};
  // Blocking is chosen per owner. Once Notes is marked, discard_local goes to the third
  // constructor argument, while idle_holds, of an owner not marked, stays with the second.
  d.block_on(nupi::commands::Owner::Notes);
  call(d, "discard_local", Json{{"path", "/x"}});
  call(d, "idle_holds");
  call(d, "stop_browser_trip", Json{{"lane", "signin"}});  // sync: no pool at all
  // No services are set, so the answers themselves don't matter. The list records routing only,
  // and the synchronous command leaves no entry in it.
  EXPECT_EQ(ran, (std::vector<std::string>{"blocking", "task"}));
}

TEST(Dispatch, TaskOutlivesTheDispatcher) {
  std::function<void()> task;
  // Declared outside the inner block because respond writes to it after the dispatcher is gone.
  std::optional<Answer> got;
  {
    Dispatcher d{nupi::svc::Services{}, [&](std::function<void()> t) { task = std::move(t); }};
    Invocation inv;
    inv.name = "idle_holds";
    inv.respond = [&](Answer a) { got = std::move(a); };
    d.dispatch(std::move(inv));
  }
  // By now the dispatcher has been destroyed, so the task must own whatever it needs to look up
  // the body and answer.
  task();
  ASSERT_TRUE(got && !got->has_value());
  EXPECT_EQ(got->error(), "idle_holds is not available yet in this build");
}

}  // namespace
