// Notices and offers: the ids handed to the back end, the fixed answers of
// this system and the stuck flag.
#include <gtest/gtest.h>

#include <optional>

#include "dispatch.hpp"
#include "side/browser_meeting.hpp"
#include "side/notify.hpp"
#include "side/bodies.hpp"

namespace {

using nupi::Answer;
using nupi::Json;

// A back end that writes down what it was asked.
struct Ledger : notify::Backend {
  // One string for each post, withdraw, scheduled offer and withdrawn offer, in the order the
  // calls arrive. Reading the status or requesting permission adds nothing, so a test can expect
  // an empty log for those commands.
  std::vector<std::string> log;
  // Runs inside post, after the entry is logged and before post returns. That lets a test slip a
  // second command into the middle of a post without threads. While it is unset, post skips it.
  std::function<void()> during_post;
  notify::NoticeRead status() override { return inner.status(); }
  notify::NoticeGrant request() override { return inner.request(); }
  // The false returned here is what the post commands are expected to pass on as their answer.
  bool post(const std::string& id, const std::string& t, const std::string& b) override {
    log.push_back("post " + id + " " + t + " " + b);
    if (during_post) during_post();
    return false;
  }
  void withdraw(const std::string& id) override { log.push_back("withdraw " + id); }
  std::vector<std::string> schedule(const std::vector<nupi::records::Scheduled>& offers) override {
    // Each offer gets its own entry. std::to_string prints six decimals, so an after of 60 is
    // logged as 60.000000 and 1.5 as 1.500000.
    for (const auto& o : offers)
      log.push_back("schedule " + o.eventId + " [" + o.subtitle + "] " + std::to_string(o.after));
    // The empty list comes back to the caller as the JSON text [] in the offers test.
    return {};
  }
  void withdraw_offers(const std::vector<std::string>& ids) override {
    for (const auto& i : ids) log.push_back("withdraw-offer " + i);
  }
  // Status and permission answers are forwarded to the Unsupported back end, so the expected texts
  // for those two commands are its real answers and not ones made up here.
  notify::Unsupported inner;
};

// Wires a command through the whole chain: dispatcher, bodies, notices, ledger. Each member is
// built from the ones above it, by pointer or shared pointer, so the declaration order must stay
// as it is.
struct NotifyTest : ::testing::Test {
  std::shared_ptr<Ledger> ledger = std::make_shared<Ledger>();
  notify::Notices notices{ledger};
  browser_meeting::Bodies meeting;
  // Just two modules are filled in. The remaining pointers stay null, and
  // ModulesNotGivenAreNotAvailable depends on that.
  side::Bodies bodies{{.notify = &notices, .browser_meeting = &meeting}};
  nupi::Dispatcher d{nupi::svc::Services{.side = &bodies}, {}};

  Answer run(const char* name, Json args = Json::object(), std::string window = "main") {
    // The callback writes to this local by reference, so the answer has to arrive before dispatch
    // returns. That holds for commands that are answered on the spot.
    std::optional<Answer> got;
    nupi::Invocation inv{name, std::move(args), std::move(window), nullptr, [&](Answer a) { got = std::move(a); }};
    EXPECT_TRUE(d.dispatch(std::move(inv)));
    // A command that never answers becomes an error text, so the comparison fails with a readable
    // message instead of reading an empty optional.
    return got.value_or(std::unexpected("no answer"));
  }
  // Flattens both outcomes to one string. The "error: " prefix keeps a refusal apart from a JSON
  // value with the same words. An answer that holds something other than Json makes std::get
  // throw.
  static std::string dump(const Answer& a) {
    if (!a) return "error: " + a.error();
    return std::get<Json>(*a).dump();
  }
};

// Each row fixes both the answer and the id given to the back end. The id is a prefix plus the
// caller's part: version 1.2.3 becomes update:1.2.3, and script id r9 becomes still:script:r9. The
// caller's part is passed on unchanged, as the space in "a 1" shows.
TEST_F(NotifyTest, NoticeIdsAndFixedAnswers) {
  const struct {
    const char* name;
    Json args;
    const char* answer;
    const char* logged;  // nullptr: nothing
  } cases[] = {
      {"post_update_notice", {{"version", "1.2.3"}, {"title", "T"}, {"body", "B"}}, "false", "post update:1.2.3 T B"},
      {"withdraw_update_notice", {{"version", "1.2.3"}}, "null", "withdraw update:1.2.3"},
      {"post_still_notice", {{"title", "T"}, {"body", "B"}}, "false", "post still:now T B"},
      {"withdraw_still_notice", Json::object(), "null", "withdraw still:now"},
      {"post_ask_notice", {{"id", "a 1"}, {"title", "T"}, {"body", "B"}}, "false", "post ask:a 1 T B"},
      {"post_script_notice", {{"id", "r9"}, {"title", "T"}, {"body", "B"}}, "false", "post still:script:r9 T B"},
      {"withdraw_script_notice", {{"id", "r9"}}, "null", "withdraw still:script:r9"},
      {"post_call_notice", {{"id", "zoom"}, {"title", "T"}, {"body", "B"}}, "false", "post call:zoom T B"},
      {"withdraw_call_notice", {{"id", "zoom"}}, "null", "withdraw call:zoom"},
      {"post_phone_calls_notice", {{"title", "T"}, {"body", "B"}}, "false", "post phonecalls:access T B"},
      {"withdraw_phone_calls_notice", Json::object(), "null", "withdraw phonecalls:access"},
      {"withdraw_meeting_offers", {{"eventIds", Json::array({"e1"})}}, "null", "withdraw-offer e1"},
      {"open_notice_settings", Json::object(), "false", nullptr},
      {"notice_status", Json::object(),
       R"({"canPrompt":false,"canAlert":false,"canBreakFocus":false,"status":"unsupported"})", nullptr},
      {"request_notices", Json::object(), R"({"granted":false,"status":"unsupported"})", nullptr},
      {"selected_browser_meeting", {{"apps", Json::array({"Chrome"})}}, "null", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, because the check below compares the whole log: one entry, no more.
    ledger->log.clear();
    // The comparison is on text, so the key order of an object answer counts too, as in the
    // notice_status row.
    EXPECT_EQ(dump(run(c.name, c.args)), c.answer);
    if (c.logged) {
      EXPECT_EQ(ledger->log, std::vector<std::string>{c.logged});
    } else {
      EXPECT_TRUE(ledger->log.empty());
    }
  }
  // Not from main: still null.
  EXPECT_EQ(dump(run("selected_browser_meeting", {{"apps", Json::array()}}, "captions")), "null");
}

// These commands belong to modules the fixture leaves out. They must still answer, with an error
// that names the command, and must not reach the back end.
TEST_F(NotifyTest, ModulesNotGivenAreNotAvailable) {
  const struct {
    const char* name;
    Json args;
  } cases[] = {
      {"caption_ready", Json::object()},
      {"hide_call_card", {{"id", "c1"}}},
      {"crash_reports", Json::object()},
      {"save_text", {{"name", "a.txt"}, {"text", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump(run(c.name, c.args)), std::string("error: ") + c.name + " is not available yet in this build");
  }
  EXPECT_TRUE(ledger->log.empty());
}

TEST_F(NotifyTest, StuckFlag) {
  // The flag lives at namespace level and outlasts the fixture, so the test sets its own starting
  // value.
  notify::STUCK_WANTED = false;
  // Unreadable arguments leave the flag alone.
  EXPECT_EQ(dump(run("post_stuck_notice", {{"title", "T"}})),
            "error: invalid args `body` for command `post_stuck_notice`: command post_stuck_notice missing required "
            "key body");
  EXPECT_FALSE(notify::STUCK_WANTED);
  EXPECT_EQ(dump(run("post_stuck_notice", {{"title", "T"}, {"body", "B"}})), "false");
  // The back end answered false, yet the flag is up: it records that the notice is wanted, not
  // that it was shown.
  EXPECT_TRUE(notify::STUCK_WANTED);
  EXPECT_EQ(dump(run("withdraw_stuck_notice")), "null");
  EXPECT_FALSE(notify::STUCK_WANTED);
  // Two entries for three commands: the post with the missing body never reached the back end.
  EXPECT_EQ(ledger->log, (std::vector<std::string>{"post still:stuck T B", "withdraw still:stuck"}));

  // A withdraw that lands while the post is under way: the post takes its
  // notice back.
  ledger->log.clear();
  // Calls the notices object directly from inside Ledger::post. The outer post has raised the flag
  // by then, this withdraw lowers it and logs its own entry, and the outer post then sees the
  // lowered flag and withdraws once more. Hence one post and two withdrawals in the log.
  ledger->during_post = [&] { notices.withdraw_stuck_notice(nupi::Call{"withdraw_stuck_notice", "main"}); };
  EXPECT_EQ(dump(run("post_stuck_notice", {{"title", "T"}, {"body", "B"}})), "false");
  EXPECT_FALSE(notify::STUCK_WANTED);
  EXPECT_EQ(ledger->log,
            (std::vector<std::string>{"post still:stuck T B", "withdraw still:stuck", "withdraw still:stuck"}));
}

// An offer may be an object or an array of five in the order eventId, title, subtitle, body,
// after. The subtitle may be left out of an object and is then empty, as the brackets in the first
// logged entry show.
TEST_F(NotifyTest, MeetingOffers) {
  EXPECT_EQ(dump(run("schedule_meeting_offers", {{"offers", Json::array()}})), "[]");
  // What an empty list hands to the back end is not fixed by this test, so the log starts afresh
  // here.
  ledger->log.clear();
  EXPECT_EQ(dump(run("schedule_meeting_offers",
                     {{"offers", Json::array({Json{{"eventId", "e1"}, {"title", "T"}, {"body", "B"}, {"after", 60}},
                                              Json::array({"e2", "T", "S", "B", 1.5})})}})),
            "[]");
  EXPECT_EQ(ledger->log, (std::vector<std::string>{"schedule e1 [] 60.000000", "schedule e2 [S] 1.500000"}));

  const std::string pre = "error: invalid args `offers` for command `schedule_meeting_offers`: ";
  // A valid offer without a subtitle. The helpers below copy it and change one key, so each bad
  // row has a single cause for its error.
  const Json good = {{"eventId", "e1"}, {"title", "T"}, {"body", "B"}, {"after", 1}};
  auto without = [&](const char* key) {
    Json j = good;
    j.erase(key);
    return j;
  };
  auto with = [&](const char* key, Json v) {
    Json j = good;
    j[key] = std::move(v);
    return j;
  };
  // Leaving the subtitle out is fine, but giving it as null is refused. An array is checked for
  // its length, so four elements fail even though each one is text.
  const struct {
    Json offer;
    std::string error;
  } bad[] = {
      {without("eventId"), "missing field `eventId`"},
      {without("title"), "missing field `title`"},
      {without("body"), "missing field `body`"},
      {without("after"), "missing field `after`"},
      {with("subtitle", nullptr), "invalid type: null, expected a string"},
      {with("subtitle", 3), "invalid type: integer `3`, expected a string"},
      {with("after", "soon"), "invalid type: string \"soon\", expected f64"},
      {Json::array({"e", "t", "s", "b"}), "invalid length 4, expected struct Scheduled with 5 elements"},
      {"e1", "invalid type: string \"e1\", expected struct Scheduled"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.offer.dump());
    ledger->log.clear();
    // One bad offer among good ones rejects the whole call.
    EXPECT_EQ(dump(run("schedule_meeting_offers", {{"offers", Json::array({good, b.offer})}})), pre + b.error);
    // The good offer stands first in the list, so an empty log shows that the whole list is read
    // before the first offer is scheduled.
    EXPECT_TRUE(ledger->log.empty());
  }
}

// Both sources capture the locals by reference, so changing front and recording between calls
// changes the next answer without building new notices.
TEST(Offers, OfferStateAsksTheWindowThenTheRecording) {
  std::vector<std::string> asked;
  bool front = true, recording = false;
  notify::Notices n(std::make_shared<notify::Unsupported>(),
                    {[&](const nupi::Call& c) {
                       asked.push_back("front from " + c.window);
                       return front;
                     },
                     [&] {
                       asked.push_back("recording");
                       return recording;
                     }});
  const nupi::Call call{"offer_state", "main"};
  auto a = n.offer_state(call);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(std::get<Json>(*a).dump(), R"({"front":true,"recording":false})");
  front = false;
  recording = true;
  EXPECT_EQ(std::get<Json>(*n.offer_state(call)).dump(), R"({"front":false,"recording":true})");
  // Both sources are asked on both calls, the window first. The recording is asked whether front
  // is true or false, so neither answer cuts the other short.
  EXPECT_EQ(asked, (std::vector<std::string>{"front from main", "recording", "front from main", "recording"}));
  // Without its sources it does not guess.
  notify::Notices bare;
  // A default-built Notices has no sources. It answers with an error, since false values would
  // look like real facts to the caller.
  EXPECT_EQ(bare.offer_state(call).error(), "offer_state is not available yet in this build");
}

}  // namespace
