// The all-day commands on the real recording session with a capturer
// that the test feeds itself: start, its refusals, the live meter, the
// summary, the acknowledgement and the stop's hand-over to the day loop.
#include <gtest/gtest.h>

#include <thread>

#include "capture/day/commands.hpp"
#include "capture/day/journal.hpp"
#include "capture/day/journal_file.hpp"
#include "day_fixture.hpp"
#include "fakes.hpp"

namespace {

using namespace day_fixture;
namespace day = capture::day;
using capture::session::testing::FakeCapturer;
using capture::session::testing::feed_both;
using Json = day::Json;

// Runs commands through the real router and session over a fresh data folder. Declaration order
// matters: the session refers to the state and the context to the days and the session, so what is
// referred to comes first and is destroyed last. The temporary folder, declared before them all,
// outlives the rest.
struct Commands : ::testing::Test {
    test_support::TempDir tmp{fs::temp_directory_path(), "nupi-day-commands-"};
    fs::path data = tmp.path / "data";
    fs::path allday = data / "recordings" / "allday";
    capture::CaptureState state;
    std::shared_ptr<FakeCapturer> capturer = std::make_shared<FakeCapturer>();
    capture::session::Session session{state, data / "recordings", capturer};
    day::Days days;
    day::Context ctx{days, session, state, data};

    std::expected<Json, capture::Error> call(std::string_view name, const Json& args = Json::object()) {
        // The router takes another JSON type than the tests use, so the arguments cross over as
        // text.
        auto r = day::route(ctx, name, nlohmann::json::parse(args.dump()));
        EXPECT_TRUE(r.has_value()) << name;
        // A name that is not routed fails the check above and then comes back as an error, so
        // callers never read an empty result.
        return r ? *r : std::unexpected(capture::Error::state("not routed"));
    }
    std::string error_of(std::string_view name, const Json& args = Json::object()) {
        auto r = call(name, args);
        EXPECT_FALSE(r.has_value()) << name << " " << args.dump();
        return r ? "" : r.error().text();
    }
    // Recording is stopped while the members it uses are still alive.
    ~Commands() override { (void)session.stop_now(); }
};

TEST_F(Commands, StartWithoutPayloadRunsTheDay) {
    // The prefixed name is used here and bare names in later calls; both must reach the same
    // commands.
    auto r = call("plugin:capture|start_all_day");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ((*r)["running"], true);
    EXPECT_EQ((*r)["stopping"], false);
    EXPECT_EQ((*r)["microphone"], true);
    EXPECT_EQ((*r)["system"], true);
    EXPECT_EQ((*r)["devices"]["mic"], "Fake microphone");
    // Times in the summary are milliseconds; the same moment in seconds would fall far below this
    // bound.
    EXPECT_TRUE((*r)["startedAt"].get<uint64_t>() > 1'700'000'000'000ULL);
    EXPECT_FALSE(r->contains("path"));
    EXPECT_TRUE(capturer->last_want.microphone && capturer->last_want.system);

    // The journal is already on disk when the command returns. Piece 0 is being written, so the
    // next index is 1.
    auto j = day::read_journal_text(slurp(allday / "day.json"));
    ASSERT_TRUE(j.has_value());
    EXPECT_TRUE(j->facts.running);
    EXPECT_EQ(j->facts.limitSec, 43200.0);
    EXPECT_EQ(j->facts.nextIndex, 1u);
    ASSERT_EQ(j->plan.pieces.size(), 1u);
    EXPECT_EQ(j->plan.pieces[0].verdict, capture::day_plan::Verdict::Writing);
    EXPECT_TRUE(fs::exists(allday / "pieces" / "0.ogg"));
    EXPECT_TRUE(fs::is_directory(allday / "meetings"));
    {
        // The block lets go of the lock before the next command, which works on the same day.
        std::lock_guard l(days.day_mutex);
        EXPECT_TRUE(days.day.generation.has_value());
        EXPECT_TRUE(days.day.mixer.has_value());
    }

    // The Bulgarian text says that the recording is already running.
    EXPECT_EQ(error_of("start_all_day"), "Записът вече върви.");
    {
        std::lock_guard l(days.day_mutex);
        days.day.stopping = true;
    }
    // The text says that the previous recording is still closing. The day is still marked running
    // as well, so the stopping state must be checked first.
    EXPECT_EQ(error_of("start_all_day"), "Предишният запис още се затваря.");
    auto status = call("all_day_status");
    EXPECT_EQ((*status)["stopping"], true);
}

TEST_F(Commands, MeetingRecordingKeepsTheDayIdle) {
    // The session is taken by a meeting first, so the day's start fails late and has to leave no
    // trace: no running mark, no generation and no piece file.
    capture::session::StartRequest meeting;
    meeting.meeting_id = "m1";
    ASSERT_TRUE(session.start_with(meeting).has_value());
    EXPECT_EQ(error_of("start_all_day", {{"payload", nullptr}}), "a recording is already open");
    std::lock_guard l(days.day_mutex);
    EXPECT_FALSE(days.day.facts.running);
    EXPECT_FALSE(days.day.generation.has_value());
    EXPECT_TRUE(names(allday / "pieces").empty()) << "no empty first piece stays";
}

TEST_F(Commands, ArgumentsReadLikeTheNotesClient) {
    // The payload reader's own message comes after a prefix that names the command.
    EXPECT_EQ(error_of("start_all_day", {{"payload", Json::array({20, "mic"})}}),
              "invalid args `payload` for command `start_all_day`: invalid length 2, expected struct StartDay with 3 "
              "elements");
    EXPECT_EQ(error_of("all_day_ack", {{"payload", Json::object()}}),
              "invalid args `payload` for command `all_day_ack`: missing field `id`");
    EXPECT_EQ(error_of("stop_all_day", {{"payload", {{"keepHeld", "yes"}}}}),
              "invalid args `payload` for command `stop_all_day`: invalid type: string \"yes\", expected a boolean");
    // The array form accepts null for a device, here the microphone.
    auto three = call("start_all_day", {{"payload", Json::array({20, nullptr, "speakers"})}});
    ASSERT_TRUE(three.has_value()) << three.error().text();
    EXPECT_EQ(capturer->last_want.output_uid, "speakers");
    std::lock_guard l(days.day_mutex);
    EXPECT_EQ(days.day.facts.limitSec, 20.0);
    // An unknown name gives no result at all, not an error. The router must turn it away without
    // taking day_mutex, which this thread still holds.
    EXPECT_FALSE(day::route(ctx, "start_capture", nlohmann::json::object()).has_value()) << "not ours";
}

TEST_F(Commands, LiveMeterFallsBetweenLooks) {
    auto idle = day::all_day_live(days);
    // An idle day reports zeros and no start time.
    EXPECT_EQ(idle, Json::parse(R"({"running":false,"level":0,"writtenSec":0})"));
    ASSERT_TRUE(call("start_all_day").has_value());

    capture::mixer::Handle m;
    {
        std::lock_guard l(state.mutex);
        // The handle is taken under the lock and fed after it is released.
        m = state.live->mixer;
    }
    feed_both(m, 0.0, 2.0, 0.5f);
    auto first = day::all_day_live(days);
    auto second = day::all_day_live(days);
    EXPECT_EQ(first["running"], true);
    EXPECT_DOUBLE_EQ(first["level"].get<double>(), 0.5);
    // Nothing is fed between the two looks, so the level falls to 0.55 of the last one: 0.5
    // becomes 0.275.
    EXPECT_NEAR(second["level"].get<double>(), 0.55 * 0.5, 1e-6);
    EXPECT_GT(first["writtenSec"].get<double>(), 1.0);
    EXPECT_TRUE(first.contains("startedAt"));
}

TEST_F(Commands, SummaryListsPlacedMeetingsUntilAcknowledged) {
    // A day of earlier pieces and meetings, brought back from its journal.
    day::Facts facts;
    facts.startedAt = 1'700'000'000.5;
    facts.stoppedAt = 1'700'000'100.0;
    facts.endedBy = "person";
    // Higher than any piece listed here, the highest being 4, so the start at the end of the test
    // shows that numbering follows the journal and not the files.
    facts.nextIndex = 9;
    capture::day_plan::Plan plan;
    capture::day_plan::Meeting placed;
    placed.id = "done";
    placed.startedAt = 1'700'000'000.0;
    placed.pieces = {1, 2};
    placed.placed = true;
    placed.durationSec = 16.0;
    placed.wallSec = 16.5;
    placed.closedBy = "stop";
    // The fraction is cut, not rounded: 16.9999 s must come out as 16999 ms, not 17000.
    placed.closedAt = 1'700'000'016.9999;
    placed.spans = std::vector<std::pair<double, double>>{{1'700'000'000.0, 8.0}, {1'700'000'008.0, 8.0}};
    // Starts as a copy of the finished meeting, then differs in what makes it wait: it is not
    // placed and owns piece 4.
    capture::day_plan::Meeting waiting = placed;
    waiting.id = "waiting";
    waiting.placed = false;
    waiting.pieces = {4};
    plan.closed = {placed, waiting};
    capture::day_plan::Piece four;
    four.index = 4;
    four.startedAt = 1'700'000'040.0;
    four.endedAt = 1'700'000'048.0;
    four.durationSec = 8.0;
    four.verdict = capture::day_plan::Verdict::Speech;
    four.meeting = "waiting";
    plan.pieces = {four};
    plan.keptSec = 16.0;
    plan.keptPieces = 2;
    plan.meetingsClosed = 2;
    write_piece(allday / "pieces", 4, 1.0);
    // The day object has not been loaded yet, so the first command below has to read this journal.
    ASSERT_TRUE(day::replace_journal(allday, day::journal_text(facts, plan)));
    // The waiting meeting is placed by the status's recovery.
    auto s = call("all_day_status");
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ((*s)["closed"].size(), 2u) << s->dump();
    const Json& m = (*s)["closed"][0];
    // Printed text is compared, so a whole number of seconds must still appear as 16.0; comparing
    // parsed values would let 16 pass.
    EXPECT_EQ(m.dump(), Json::parse(R"({"id":"done","path":")" + (allday / "meetings" / "done.ogg").string() +
                                    R"(","startedAt":1700000000000,"pieces":2,"fileDurationSec":16.0,)"
                                    R"("wallClockSec":16.5,"rate":48000,"closedBy":"stop","closedAt":1700000016999,)"
                                    R"("spans":[[1700000000000,8.0],[1700000008000,8.0]]})")
                            .dump());
    EXPECT_EQ((*s)["startedAt"], 1'700'000'000'500ULL);
    EXPECT_EQ((*s)["endedBy"], "person");
    EXPECT_EQ((*s)["stoppedAt"], 1'700'000'100'000ULL);
    EXPECT_EQ((*s)["keptPieces"], 2);
    EXPECT_EQ((*s)["logSeq"], 0);
    EXPECT_FALSE(s->contains("open"));

    auto ok = call("all_day_ack", {{"payload", {{"id", "done"}}}});
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, Json::parse(R"({"ok":true})"));
    auto after = call("all_day_status");
    // Acknowledging takes a meeting out of the summary, and the journal read below shows that it
    // is gone from disk too.
    ASSERT_EQ((*after)["closed"].size(), 1u);
    EXPECT_EQ((*after)["closed"][0]["id"], "waiting");
    // An id that no meeting has is answered with ok as well, so repeating an acknowledgement does
    // no harm.
    EXPECT_EQ(*call("all_day_ack", {{"payload", Json::array({"nothing"})}}), Json::parse(R"({"ok":true})"));
    auto j = day::read_journal_text(slurp(allday / "day.json"));
    ASSERT_TRUE(j.has_value());
    ASSERT_EQ(j->plan.closed.size(), 1u);

    // A new day continues the numbering above every index known.
    ASSERT_TRUE(call("start_all_day").has_value());
    EXPECT_TRUE(fs::exists(allday / "pieces" / "9.ogg"));
}

TEST_F(Commands, SummaryOfADayNeverStarted) {
    auto s = call("all_day_status");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, Json::parse(R"({"running":false,"stopping":false,"closed":[],"unjournaled":[],)"
                              R"("unjournaledCount":0,"logSeq":0})"));
    // Asking for the status of an unused day creates no journal, which rests on the early return
    // in recover.
    EXPECT_FALSE(fs::exists(allday / "day.json"));
    // Times that milliseconds cannot hold are clamped: negative and NaN give 0, too large gives
    // the maximum. 1.0019 s is cut to 1001 ms.
    EXPECT_EQ(day::epoch_ms(-1.0), 0u);
    EXPECT_EQ(day::epoch_ms(std::nan("")), 0u);
    EXPECT_EQ(day::epoch_ms(1e300), UINT64_MAX);
    EXPECT_EQ(day::epoch_ms(1.0019), 1001u);
}

TEST_F(Commands, StopHandsTheDayToItsLoopAndWaits) {
    // Without a loop the summary comes at once.
    auto none = call("stop_all_day");
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ((*none)["running"], false);

    auto [sender, receiver] = day::Inbox::open();
    {
        std::lock_guard l(days.sender_mutex);
        // With a sender in place the stop command passes a message on and waits, in place of
        // answering at once.
        days.sender = sender;
    }
    std::optional<day::Msg> got;
    std::thread loop([&, rx = std::move(receiver)]() mutable {
        std::optional<day::Msg> msg;
        // The deadline keeps the thread from waiting forever if no message comes; got then stays
        // empty and the test fails.
        if (rx.receive_until(std::chrono::steady_clock::now() + std::chrono::minutes(5), msg) !=
            day::Inbox::Receiver::Status::Got)
            return;
        {
            // The facts are written and the lock released before the reply, because the reply
            // wakes the command, which then builds its summary from them.
            std::lock_guard l(days.day_mutex);
            days.day.facts.startedAt = 1'700'000'000.0;
            days.day.facts.endedBy = msg->reason;
        }
        msg->reply.set_value();
        // Moved last, since the reply is part of the message.
        got = std::move(msg);
    });
    auto r = call("stop_all_day", {{"payload", {{"keepHeld", true}}}});
    // Joining before got is read makes sure the thread has finished writing it.
    loop.join();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)["endedBy"], "person") << "the summary is taken after the stop";
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->keep_held);
}

}  // namespace
