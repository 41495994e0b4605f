/*
 * Checks how judged pieces are grouped into meetings, how the plan is turned into JSON and back,
 * and what form minted ids have. Day feeds the plan with made-up times, calling began() and then
 * judged() for a piece; the order matters, because judging an unknown index changes nothing.
 * Meetings closed by a step come back as its result, and those still unplaced or placed stay in
 * plan.closed. Speech gathers in plan.open until a long silence, a full meeting, a rate change, an
 * unreadable piece or stop() closes it.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "capture/day/mint.hpp"
#include "capture/day/plan.hpp"

using namespace capture::day_plan;

namespace {

// Ids m1, m2, … so tests can name the meetings.
struct Counting final : Mint {
    int n = 0;
    std::string mint() override { return "m" + std::to_string(++n); }
};

// Pieces of 300 s back to back from t0; piece i starts at t0 + 300 i.
struct Day {
    Plan plan;
    Counting mint;
    double t0 = 1'000'000.0;

    double start(uint32_t i) const { return t0 + 300.0 * i; }
    // The piece always starts on the 300 s grid, so a shorter duration leaves a gap before the
    // next one. With the defaults, piece 2 runs from 1,000,600 to 1,000,900.
    std::vector<Meeting> judge(uint32_t i, Verdict v, double rate = 48000.0, double duration = 300.0) {
        plan.began(i, start(i), rate);
        return plan.judged(i, start(i) + duration, duration, v, mint);
    }
    // For times off the grid. The duration is the difference of the two times, so equal times make
    // a piece of zero length.
    std::vector<Meeting> at(uint32_t i, double started, double ended, Verdict v, double rate = 48000.0) {
        plan.began(i, started, rate);
        return plan.judged(i, ended, ended - started, v, mint);
    }
};

}  // namespace

TEST(DayPlan, SpeechGathersUntilTenMinutesOfSilence) {
    struct Case {
        double gap;
        bool closes;
    };
    // For a speech piece the silence is measured up to its start: 899.9 is 599.9 s after
    // lastHeardAt and joins the meeting, 900.0 is exactly 600 s after it and starts a new one.
    for (auto c : {Case{599.9, false}, Case{600.0, true}}) {
        SCOPED_TRACE(c.gap);
        Day d;
        d.at(0, 0.0, 300.0, Verdict::Speech);  // lastHeardAt 300
        auto out = d.at(1, 300.0 + c.gap, 600.0 + c.gap, Verdict::Speech);
        ASSERT_TRUE(d.plan.open);
        if (!c.closes) {
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(d.plan.open->pieces, (std::vector<uint32_t>{0, 1}));
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].closedBy, "silence");
        EXPECT_EQ(out[0].closedAt, 900.0);
        EXPECT_EQ(out[0].pieces, (std::vector<uint32_t>{0}));
        EXPECT_EQ(d.plan.open->pieces, (std::vector<uint32_t>{1}));
        // The id is minted when a meeting opens, not when it closes, so the open one already has
        // the second id.
        EXPECT_EQ(d.plan.open->id, "m2");
        EXPECT_EQ(d.plan.piece(1)->meeting, "m2");
    }
}

// For a silent piece it is the end that counts, unlike speech, where it is the start. Piece 1 ends
// 299 s after the last speech and closes nothing; piece 2 ends 600 s after it and does. Silence
// never moves lastHeardAt, or a row of silent pieces could not close a meeting.
TEST(DayPlan, SilentPieceClosesOnlyWhenItEndsTenMinutesAfterSpeech) {
    Day d;
    d.at(0, 0.0, 300.0, Verdict::Speech);
    EXPECT_TRUE(d.at(1, 300.0, 599.0, Verdict::Silent).empty());
    EXPECT_TRUE(d.plan.open);
    auto out = d.at(2, 599.0, 900.0, Verdict::Silent);  // ends at exactly lastHeardAt + 600
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].closedBy, "silence");
    EXPECT_EQ(out[0].closedAt, 900.0);
    EXPECT_FALSE(d.plan.open);
    EXPECT_EQ(d.plan.lastHeardAt, 300.0);
    EXPECT_FALSE(d.plan.piece(2)->meeting);
    EXPECT_EQ(d.plan.silentPieces, 2u);
    EXPECT_EQ(d.plan.keptPieces, 1u);
    // 299 s from piece 1 and 301 s from piece 2. The silent piece that closes a meeting is still
    // counted as silent and joins no meeting.
    EXPECT_DOUBLE_EQ(d.plan.silentSec, 600.0);
    EXPECT_DOUBLE_EQ(d.plan.keptSec, 300.0);
}

TEST(DayPlan, SixtyFirstSpeechPieceStartsTheNextMeeting) {
    Day d;
    for (uint32_t i = 0; i < 60; ++i) ASSERT_TRUE(d.judge(i, Verdict::Speech).empty());
    // The limit is applied when piece 61 arrives, not when piece 60 fills the meeting. The full
    // meeting therefore closes at the start of the new piece, which opens the next one.
    auto out = d.judge(60, Verdict::Speech);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].closedBy, "max_pieces");
    EXPECT_EQ(out[0].closedAt, d.start(60));
    EXPECT_EQ(out[0].pieces.size(), 60u);
    // 60 pieces of 300 s. They touch, so the recorded time and the time on the clock are equal.
    EXPECT_DOUBLE_EQ(out[0].durationSec, 18000.0);
    EXPECT_DOUBLE_EQ(out[0].wallSec, 18000.0);
    ASSERT_TRUE(out[0].spans);
    EXPECT_EQ(out[0].spans->front(), (std::pair<double, double>{d.start(0), 300.0}));
    EXPECT_EQ(d.plan.open->pieces, (std::vector<uint32_t>{60}));
    EXPECT_EQ(d.plan.closed.size(), 1u);
    EXPECT_EQ(d.plan.meetingsClosed, 1u);
}

TEST(DayPlan, UnreadablePieceClosesTheOpenMeetingAndItsOwn) {
    Day d;
    d.judge(0, Verdict::Speech);
    // One judgement closes two meetings, in this order: the open one at the start of the
    // unreadable piece, then a meeting holding that piece alone, at its end. The piece counts as
    // kept and moves lastHeardAt, as speech would.
    auto out = d.judge(1, Verdict::Unreadable);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].id, "m1");
    EXPECT_EQ(out[0].closedBy, "unreadable");
    EXPECT_EQ(out[0].closedAt, d.start(1));
    EXPECT_EQ(out[1].id, "m2");
    EXPECT_EQ(out[1].closedBy, "unreadable");
    EXPECT_EQ(out[1].closedAt, d.start(1) + 300.0);
    EXPECT_EQ(out[1].pieces, (std::vector<uint32_t>{1}));
    EXPECT_FALSE(d.plan.open);
    EXPECT_EQ(d.plan.piece(1)->meeting, "m2");
    EXPECT_EQ(d.plan.lastHeardAt, d.start(1) + 300.0);
    EXPECT_EQ(d.plan.keptPieces, 2u);
    EXPECT_EQ(d.plan.closed.size(), 2u);
}

TEST(DayPlan, RateChangeClosesTheMeeting) {
    Day d;
    d.judge(0, Verdict::Speech);
    d.judge(1, Verdict::Speech);
    // The pieces touch and are few, so neither silence nor the piece limit can be what closes the
    // meeting here.
    auto out = d.judge(2, Verdict::Speech, 44100.0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].closedBy, "rate");
    EXPECT_EQ(out[0].closedAt, d.start(2));
    EXPECT_EQ(d.plan.open->pieces, (std::vector<uint32_t>{2}));
}

TEST(DayPlan, JudgingAnUnknownPieceChangesNothing) {
    Day d;
    d.judge(0, Verdict::Speech);
    auto before = to_json(d.plan);
    // For a known piece this verdict would close the open meeting and add another, so an unchanged
    // plan shows that the unknown index stops the call early.
    EXPECT_TRUE(d.plan.judged(7, 5.0, 1.0, Verdict::Unreadable, d.mint).empty());
    EXPECT_EQ(to_json(d.plan), before);
}

TEST(DayPlan, StopClosesTheOpenMeetingWithTheDaysReason) {
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        Day d;
        d.judge(0, Verdict::Silent);
        d.judge(1, Verdict::Speech);
        // Piece 0 is silent and starts right at the keep-from time, so it would qualify for notes.
        // The open meeting rules that out, and both rounds must end alike. The closing time is
        // taken as passed, even though 9.0 lies before the pieces.
        auto out = d.plan.stop("limit", 9.0, keep ? std::optional(d.t0) : std::nullopt, d.mint);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].closedBy, "limit");
        EXPECT_EQ(out[0].closedAt, 9.0);
        EXPECT_FALSE(d.plan.open);
        EXPECT_FALSE(d.plan.piece(0)->meeting);  // no notes meeting beside it
    }
}

TEST(DayPlan, StopWithKeepFromOnADayThatClosedAMeetingFormsNoNotes) {
    Day d;
    // An unreadable piece closes a meeting of its own at once. Nothing is open at the stop, yet
    // the day already has a meeting, and that alone keeps piece 1 from becoming notes.
    d.judge(0, Verdict::Unreadable);
    d.judge(1, Verdict::Silent);
    EXPECT_TRUE(d.plan.stop("stop", 9.0, d.t0, d.mint).empty());
    EXPECT_FALSE(d.plan.piece(1)->meeting);
}

TEST(DayPlan, StopKeepsSilentPiecesAsNotesMeetingsOfAtMostSixty) {
    Day d;
    // Entered out of order: the notes follow the index order.
    for (uint32_t i = 70; i-- > 0;) d.judge(i, Verdict::Silent);
    // Never taken: no duration, started over 1 s before the keep-from time.
    d.at(100, d.t0 + 40000.0, d.t0 + 40000.0, Verdict::Silent);
    d.at(101, d.t0 - 1.5, d.t0 + 200.0, Verdict::Silent);
    d.at(102, d.t0 - 1.0, d.t0 + 200.0, Verdict::Silent);  // exactly 1 s before: taken
    // Silent time was counted when the pieces were judged. Turning them into notes must not count
    // it again or take it away.
    const double heard_before = d.plan.silentSec;
    auto out = d.plan.stop("stop", 77.0, d.t0, d.mint);
    // Pieces 0 to 69 and 102 qualify, 71 in all, so they split into 60 and 11. Piece 102 comes
    // last by its index, although it started before all the others.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].pieces.size(), 60u);
    EXPECT_EQ(out[0].pieces.front(), 0u);
    EXPECT_EQ(out[1].pieces.size(), 11u);
    EXPECT_EQ(out[1].pieces.back(), 102u);
    for (const auto& m : out) {
        EXPECT_EQ(m.closedBy, "notes");
        EXPECT_EQ(m.closedAt, 77.0);
    }
    EXPECT_FALSE(d.plan.piece(100)->meeting);
    EXPECT_FALSE(d.plan.piece(101)->meeting);
    EXPECT_EQ(d.plan.piece(5)->meeting, out[0].id);
    EXPECT_EQ(d.plan.meetingsClosed, 2u);
    EXPECT_EQ(d.plan.silentSec, heard_before);
    // Notes are made of silence, so closing them does not count as having heard something.
    EXPECT_FALSE(d.plan.lastHeardAt);
}

TEST(DayPlan, NotesSplitOnARateChange) {
    Day d;
    d.judge(0, Verdict::Silent);
    d.judge(1, Verdict::Silent, 44100.0);
    d.judge(2, Verdict::Silent, 44100.0);
    // The rate changes between 0 and 1 but not between 1 and 2, so the cut falls once and every
    // notes meeting holds a single rate.
    auto out = d.plan.stop("stop", 1.0, d.t0, d.mint);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].pieces, (std::vector<uint32_t>{0}));
    EXPECT_EQ(out[1].pieces, (std::vector<uint32_t>{1, 2}));
}

TEST(DayPlan, StopWithoutKeepFromClosesNothing) {
    Day d;
    d.judge(0, Verdict::Silent);
    EXPECT_TRUE(d.plan.stop("stop", 1.0, std::nullopt, d.mint).empty());
    EXPECT_EQ(d.plan.meetingsClosed, 0u);
}

TEST(DayPlan, HeldPiecesExpireADayAfterTheyEnded) {
    Day d;
    d.judge(0, Verdict::Silent);
    d.judge(1, Verdict::Speech);
    d.plan.began(2, d.start(2), 48000.0);  // still writing: never expires
    // Piece 0 ends at t0 + 300 and expires exactly 86,400 s later. At that moment piece 1, which
    // ended 300 s after it, is not yet a day old, and piece 2 has no end to count from.
    const double end0 = d.start(0) + 300.0;
    EXPECT_TRUE(d.plan.expired(end0 + 86'399.0).empty());
    EXPECT_EQ(d.plan.expired(end0 + 86'400.0), (std::vector<uint32_t>{0}));
    // forget() drops whatever indexes it is given, even piece 2, which is still being written;
    // choosing only expired pieces is up to the caller.
    d.plan.forget({0, 2});
    ASSERT_EQ(d.plan.pieces.size(), 1u);
    EXPECT_EQ(d.plan.pieces[0].index, 1u);
}

TEST(DayPlan, NewDayKeepsPiecesAndClosedMeetings) {
    Day d;
    d.judge(0, Verdict::Unreadable);
    d.judge(1, Verdict::Speech);
    // The counters, the open meeting and lastHeardAt start afresh. The open meeting of piece 1 is
    // dropped, not closed: closed still holds just the one from piece 0. A meeting that should
    // survive has to be closed with stop() first.
    d.plan.new_day();
    EXPECT_FALSE(d.plan.open);
    EXPECT_FALSE(d.plan.lastHeardAt);
    EXPECT_EQ(d.plan.meetingsClosed, 0u);
    EXPECT_EQ(d.plan.keptPieces, 0u);
    EXPECT_EQ(d.plan.keptSec, 0.0);
    EXPECT_EQ(d.plan.pieces.size(), 2u);
    EXPECT_EQ(d.plan.closed.size(), 1u);
}

TEST(DayPlan, CloseSumsOnlyThePiecesStillKnown) {
    Day d;
    d.judge(0, Verdict::Speech);
    d.plan.began(1, d.start(1), 48000.0);
    // Judged without a duration, though it has an end 100 s after its start.
    d.plan.judged(1, d.start(1) + 100.0, std::nullopt, Verdict::Speech, d.mint);
    d.judge(2, Verdict::Speech);
    d.plan.forget({2});
    auto out = d.plan.stop("stop", 5.0, std::nullopt, d.mint);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].pieces, (std::vector<uint32_t>{0, 1, 2}));
    // Piece 0 gives 300 s, piece 1 has no duration and adds 0, and piece 2 is forgotten. The wall
    // time runs from the start of piece 0 to the end of piece 1, 300 + 100 s. The list of pieces
    // still names 2, but the spans leave it out.
    EXPECT_DOUBLE_EQ(out[0].durationSec, 300.0);
    EXPECT_DOUBLE_EQ(out[0].wallSec, 400.0);
    EXPECT_EQ(*out[0].spans, (std::vector<std::pair<double, double>>{{d.start(0), 300.0}, {d.start(1), 0.0}}));
}

TEST(DayPlan, JsonFormRoundTripsInKeyOrder) {
    Day d;
    d.judge(0, Verdict::Unreadable);
    d.judge(1, Verdict::Speech);
    d.plan.began(2, d.start(2), 48000.0);
    auto j = to_json(d.plan);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"pieces", "open", "closed", "lastHeardAt", "keptSec", "silentSec",
                                              "keptPieces", "silentPieces", "meetingsClosed"}));
    // Piece 2 has begun but was never judged, so its verdict is "writing" and its end, duration
    // and meeting are written as null instead of being left out. Its start is t0 + 600.
    EXPECT_EQ(j["pieces"][2].dump(),
              R"({"index":2,"startedAt":1000600.0,"endedAt":null,"durationSec":null,"rate":48000.0,)"
              R"("verdict":"writing","meeting":null})");
    // Goes through text, so what is compared is what a reader of the stored form would get.
    auto back = plan_from_json(Json::parse(j.dump()));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(to_json(*back), j);
}

TEST(DayPlan, JsonDefaultsAndUnknownKeys) {
    // Only the keys needed to make sense of a piece or meeting are given. Whole numbers are
    // accepted for times and rates, what is absent becomes empty, false or zero, and unknown keys
    // are passed over at both levels.
    auto p = plan_from_json(Json::parse(R"({"pieces":[{"index":3,"startedAt":1,"rate":48000,"verdict":"silent",
        "extra":1}],"closed":[{"id":"a","startedAt":2,"pieces":[3]}],"more":true})"));
    ASSERT_TRUE(p) << p.error();
    EXPECT_FALSE(p->open);
    EXPECT_FALSE(p->pieces[0].endedAt);
    EXPECT_FALSE(p->closed[0].placed);
    EXPECT_FALSE(p->closed[0].spans);
    EXPECT_EQ(p->meetingsClosed, 0u);
}

TEST(DayPlan, UnreadableJsonPlans) {
    const char* base_piece = R"({"index":1,"startedAt":1,"rate":48000,"verdict":"speech"})";
    struct Case {
        const char* name;
        std::string json;
    };
    // Every text here is valid JSON with one thing wrong in it, so the refusal has to come from
    // plan_from_json(), as an error value and not an exception. 4294967296 is 2^32, one more than
    // a 32-bit index can hold; narrowed without a check it would turn into 0.
    const std::vector<Case> cases = {
        {"missing pieces", R"({"closed":[]})"},
        {"missing closed", std::string(R"({"pieces":[)") + base_piece + "]}"},
        {"piece without rate", R"({"pieces":[{"index":1,"startedAt":1,"verdict":"speech"}],"closed":[]})"},
        {"index as text", R"({"pieces":[{"index":"1","startedAt":1,"rate":1,"verdict":"speech"}],"closed":[]})"},
        {"negative index", R"({"pieces":[{"index":-1,"startedAt":1,"rate":1,"verdict":"speech"}],"closed":[]})"},
        {"index above 32 bits",
         R"({"pieces":[{"index":4294967296,"startedAt":1,"rate":1,"verdict":"speech"}],"closed":[]})"},
        {"unknown verdict", R"({"pieces":[{"index":1,"startedAt":1,"rate":1,"verdict":"loud"}],"closed":[]})"},
        {"verdict as number", R"({"pieces":[{"index":1,"startedAt":1,"rate":1,"verdict":2}],"closed":[]})"},
        {"meeting without id", R"({"pieces":[],"closed":[{"startedAt":1,"pieces":[]}]})"},
        {"placed as number", R"({"pieces":[],"closed":[{"id":"a","startedAt":1,"pieces":[],"placed":1}]})"},
        {"bad span", R"({"pieces":[],"closed":[{"id":"a","startedAt":1,"pieces":[],"spans":[[1]]}]})"},
        {"open as text", R"({"pieces":[],"closed":[],"open":"x"})"},
        {"kept count negative", R"({"pieces":[],"closed":[],"keptPieces":-2})"},
        {"lastHeardAt as text", R"({"pieces":[],"closed":[],"lastHeardAt":"x"})"},
        {"not an object", R"([])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(plan_from_json(Json::parse(c.json)));
    }
}

TEST(DayMint, VersionFourTextForm) {
    // The third group must start with the version digit 4, and the fourth with 8, 9, a or b, whose
    // top two bits are the variant bits 10.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    capture::day::Uuid mint;
    for (int i = 0; i < 200; ++i) {
        auto id = mint.mint();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    // A repeated id would leave the set smaller than the number of rounds.
    EXPECT_EQ(seen.size(), 200u);
    std::array<uint8_t, 16> b{};
    // Steps of 17 give the bytes 00, 11, 22 up to ff (15 * 17 = 255). The third group comes out as
    // 6677, so uuid_text() prints the bytes as they are and does not put in the version digit
    // itself.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 17);
    EXPECT_EQ(capture::day::uuid_text(b), "00112233-4455-6677-8899-aabbccddeeff");
}
