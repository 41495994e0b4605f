// A day brought back after the program ended, from fixture folders: the
// journal read or rebuilt, unknown and unfinished pieces judged by their last
// page, a day left running closed, unreadable journals kept byte for byte.
#include <gtest/gtest.h>

#include <filesystem>

#include <test_support/run.hpp>

#include "base/set_aside.hpp"
#include "capture/day/journal.hpp"
#include "capture/day/journal_file.hpp"
#include "capture/day/piece_files.hpp"
#include "capture/day/recover.hpp"
#include "day_fixture.hpp"

namespace {

using namespace day_fixture;
using capture::day_plan::Verdict;
namespace day = capture::day;

// Base time in seconds for the whole file. Fixture times are offsets from it, and a piece's
// modification time stands for its end, so an 8 s piece stamped T0 + 8 began at T0.
constexpr double T0 = 1'700'000'000.0;

// Two sealed pieces, and the one being written at the kill: its pages up to
// 10 s are there (a page closes every second), its end-of-stream page is not.
constexpr double KILLED_SEC = 10.0;
// The pieces follow each other without a gap: they end at 8, 16 and 16 + 11 = 27 s after T0. The
// last one is written without its end-of-stream page, so only 10 of its 11 seconds can be read
// back, and the three lengths add up to 8 + 8 + 10 = 26 s.
void killed_day(Folder& f) {
    set_mtime(write_piece(f.pieces(), 0, 8.0), T0 + 8);
    set_mtime(write_piece(f.pieces(), 1, 8.0), T0 + 16);
    set_mtime(write_piece(f.pieces(), 2, 11.0, false), T0 + 27);
}

// Finding nothing still counts as having looked: loaded is set although no folder or journal was
// made.
TEST(Recover, NothingOnDiskWritesNothing) {
    Folder f;
    day::recover(f.day);
    EXPECT_FALSE(fs::exists(f.allday)) << "no folder is made";
    EXPECT_TRUE(f.day.loaded);
    fs::create_directories(f.meetings() / "segments");  // folders, but no file
    Folder g;
    // Empty folders alone are no sign of a day, so no journal is written for them either.
    fs::create_directories(g.meetings() / "segments");
    day::recover(g.day);
    EXPECT_FALSE(fs::exists(g.allday / "day.json"));
}

TEST(Recover, PiecesWithoutAJournalAreRebuiltAndTheDayClosed) {
    Folder f;
    killed_day(f);
    // A leftover piece cut short: no page survives.
    const fs::path cut = write_piece(f.pieces(), 3, 2.0);
    // An Ogg page header takes 27 bytes, so 20 bytes cannot hold even one page and the piece has
    // no readable length. Its index and modification time still count below.
    ASSERT_EQ(::truncate(cut.c_str(), 20), 0);
    set_mtime(cut, T0 + 40);
    day::recover(f.day);

    EXPECT_TRUE(f.day.unjournaled.empty()) << "a missing journal is no fault";
    EXPECT_FALSE(f.day.facts.running);
    EXPECT_EQ(f.day.facts.endedBy, "killed");
    // Piece 3 is unreadable, yet its time is the latest: T0 + 40 against T0 + 27 for piece 2.
    EXPECT_EQ(f.day.facts.stoppedAt, T0 + 40) << "the latest piece end";
    // One above the highest index found on disk, 3, so that a new piece cannot take the name of an
    // old one.
    EXPECT_EQ(f.day.facts.nextIndex, 4u);
    ASSERT_EQ(f.day.plan.closed.size(), 2u);
    const auto& speech = f.day.plan.closed[0];
    EXPECT_EQ(speech.pieces, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(speech.closedBy, "unreadable") << "the unreadable piece closes the open meeting";
    // The killed piece adds the 10 s its last surviving page proves, not the 11 s that were
    // recorded.
    EXPECT_DOUBLE_EQ(speech.durationSec, 16.0 + KILLED_SEC);
    const auto& alone = f.day.plan.closed[1];
    EXPECT_EQ(alone.pieces, (std::vector<uint32_t>{3}));
    EXPECT_EQ(alone.closedBy, "unreadable");
    EXPECT_TRUE(speech.placed && alone.placed);
    // Every piece file is somewhere.
    EXPECT_TRUE(names(f.pieces()).empty());
    // A placed meeting is split: its first piece becomes the file named after the id, and the
    // later ones go into the segments folder of the same id.
    EXPECT_EQ(names(f.meetings() / "segments" / speech.id), (std::vector<std::string>{"1.ogg", "2.ogg"}));
    EXPECT_TRUE(fs::exists(f.meetings() / (speech.id + ".ogg")));
    // The unreadable piece is moved with its size unchanged; it becomes a meeting of its own
    // instead of being dropped.
    EXPECT_EQ(fs::file_size(f.meetings() / (alone.id + ".ogg")), 20u);
    // An independent reader agrees with the journal.
    auto py = test_support::run_shell(
        "/usr/bin/python3 -c 'import json,sys; j=json.load(open(sys.argv[1])); "
        "print(j[\"day\"][\"endedBy\"], len(j[\"plan\"][\"closed\"]), j[\"plan\"][\"closed\"][0][\"pieces\"])' '" +
        (f.allday / "day.json").string() + "'");
    EXPECT_EQ(py.out, "killed 2 [0, 1, 2]\n") << py.out;
}

// Here the journal knows less than the disk: piece 1 has begun but has no verdict, and piece 2 is
// not mentioned at all. Recovery has to judge both and add them to the meeting that is already
// open.
TEST(Recover, KilledDayInTheJournalIsClosedKilled) {
    Folder f;
    killed_day(f);
    // The journal of a running day that knew pieces 0 and 1 (0 judged).
    day::Facts facts;
    facts.startedAt = T0;
    facts.running = true;
    facts.nextIndex = 2;
    capture::day_plan::Plan plan;
    // A fixed id shows below that recovery went on with the journaled meeting and did not open a
    // second one.
    struct One final : capture::day_plan::Mint {
        std::string mint() override { return "open-meeting"; }
    } mint;
    plan.began(0, T0, 48000.0);
    // The speech verdict is what opens the meeting and takes the minted id, so the journal is
    // written with a meeting still open.
    plan.judged(0, T0 + 8, 8.0, Verdict::Speech, mint);
    plan.began(1, T0 + 8, 48000.0);
    ASSERT_TRUE(day::replace_journal(f.allday, day::journal_text(facts, plan)));
    day::recover(f.day);

    EXPECT_FALSE(f.day.facts.running);
    EXPECT_EQ(f.day.facts.endedBy, "killed");
    // The journal holds no stop time, so the end of the last piece, 16 + 11 s after T0, is taken.
    EXPECT_EQ(f.day.facts.stoppedAt, T0 + 27);
    EXPECT_EQ(f.day.facts.nextIndex, 3u) << "the piece the journal never heard of";
    ASSERT_EQ(f.day.plan.closed.size(), 1u);
    EXPECT_EQ(f.day.plan.closed[0].id, "open-meeting");
    EXPECT_EQ(f.day.plan.closed[0].pieces, (std::vector<uint32_t>{0, 1, 2}));
    // Without an unreadable piece to close it earlier, the meeting ends with the day and takes the
    // day's reason.
    EXPECT_EQ(f.day.plan.closed[0].closedBy, "killed");
    EXPECT_TRUE(f.day.plan.closed[0].placed);
    EXPECT_DOUBLE_EQ(f.day.plan.closed[0].durationSec, 16.0 + KILLED_SEC);
}

// A day that was already stopping when the program ended has running still true, but its stop time
// and reason are in the journal. Recovery finishes that stop and must not turn it into "killed".
TEST(Recover, StoppingDayKeepsItsReason) {
    struct Case {
        const char* ended_by;
        const char* closed_by;
    } cases[] = {{"person", "stop"}, {"limit", "limit"}};
    for (const auto& c : cases) {
        Folder f;
        set_mtime(write_piece(f.pieces(), 0, 8.0), T0 + 8);
        day::Facts facts;
        facts.startedAt = T0;
        facts.running = true;
        // Far later than the piece's end at T0 + 8, so the checks below can tell the journaled
        // stop time from one worked out from the files.
        facts.stoppedAt = T0 + 50;
        facts.endedBy = c.ended_by;
        capture::day_plan::Plan plan;
        plan.began(0, T0, 48000.0);
        ASSERT_TRUE(day::replace_journal(f.allday, day::journal_text(facts, plan)));
        day::recover(f.day);
        EXPECT_EQ(f.day.facts.endedBy, c.ended_by);
        EXPECT_EQ(f.day.facts.stoppedAt, T0 + 50);
        ASSERT_EQ(f.day.plan.closed.size(), 1u) << c.ended_by;
        // The day and the meeting use different words for one cause: "person" on the day becomes
        // "stop" on the meeting, while "limit" is the same on both.
        EXPECT_EQ(f.day.plan.closed[0].closedBy, c.closed_by);
        EXPECT_EQ(f.day.plan.closed[0].closedAt, T0 + 50);
    }
}

TEST(Recover, UnknownPieceRaisesTheNextIndex) {
    Folder f;
    set_mtime(write_piece(f.pieces(), 7, 8.0), T0 + 8);
    day::Facts facts;
    facts.startedAt = T0;
    // Lower than the piece on disk. Recovery must raise it to 7 + 1 = 8, or a later piece could
    // reach index 7 again.
    facts.nextIndex = 5;
    ASSERT_TRUE(day::replace_journal(f.allday, day::journal_text(facts, {})));
    day::recover(f.day);
    EXPECT_EQ(f.day.facts.nextIndex, 8u);
    EXPECT_FALSE(f.day.facts.running) << "a stopped day stays stopped";
    ASSERT_EQ(f.day.plan.closed.size(), 1u) << "judged speech, its open meeting closed";
    // The stray piece opened a meeting after the day had stopped, so the meeting is closed as
    // killed although the day was not running.
    EXPECT_EQ(f.day.plan.closed[0].closedBy, "killed");
}

TEST(Recover, PieceNamesAndMeetingFilesOnTheirOwn) {
    Folder f;
    write_piece(f.pieces(), 5, 1.0);
    fs::copy_file(f.pieces() / "5.ogg", f.pieces() / "05.ogg");
    // Each name fails for its own reason: the capital extension, no number, a sign, and 2^32,
    // which is one more than a uint32_t can hold.
    for (const char* other : {"5.OGG", "x.ogg", "-1.ogg", "4294967296.ogg"}) spill(f.pieces() / other, "x");
    // The head of meeting "abc" is 4 s long and ends at T0 + 4, so the meeting starts at T0. With
    // the 2 s and 1 s segments it lasts 7 s.
    set_mtime(write_piece(f.meetings(), 0, 4.0), T0 + 4);
    fs::rename(f.meetings() / "0.ogg", f.meetings() / "abc.ogg");
    write_piece(f.meetings() / "segments" / "abc", 1, 2.0);
    write_piece(f.meetings() / "segments" / "abc", 2, 1.0);
    spill(f.meetings() / "notes.txt", "not a meeting");
    // Taken as an id, the stem ".." would make segments/.. the meeting's piece folder, which is
    // the meetings folder itself.
    spill(f.meetings() / "...ogg", "its stem is the folder above");

    const auto listed = day::piece_files(f.pieces());
    ASSERT_EQ(listed.size(), 2u) << "05.ogg and 5.ogg, nothing else";
    // Only the rebuilding step is run here. It leaves the pieces in the plan and the day running;
    // closing the day is left to recover.
    day::from_disk(f.day);
    ASSERT_EQ(f.day.plan.pieces.size(), 2u);
    // "05.ogg" and "5.ogg" both read as index 5, and both are kept, so an index found on disk need
    // not be unique.
    EXPECT_EQ(f.day.plan.pieces[0].index, 5u);
    EXPECT_EQ(f.day.plan.pieces[1].index, 5u);
    EXPECT_TRUE(f.day.facts.running);
    EXPECT_EQ(f.day.facts.nextIndex, 6u);
    ASSERT_EQ(f.day.plan.closed.size(), 1u);
    const auto& m = f.day.plan.closed[0];
    EXPECT_EQ(m.id, "abc");
    // The head file counts as piece 0, and the segments give their numbers by their file names.
    EXPECT_EQ(m.pieces, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_TRUE(m.placed);
    EXPECT_EQ(m.closedBy, "killed");
    EXPECT_DOUBLE_EQ(m.durationSec, 7.0);
    EXPECT_DOUBLE_EQ(m.startedAt, T0);
}

TEST(Recover, OnlyAMeetingFileGivesAStoppedDay) {
    Folder f;
    write_piece(f.meetings(), 0, 4.0);
    fs::rename(f.meetings() / "0.ogg", f.meetings() / "abc.ogg");
    write_piece(f.meetings() / "segments" / "abc", 1, 2.0);
    write_piece(f.meetings() / "segments" / "abc", 2, 1.0);
    day::recover(f.day);
    EXPECT_FALSE(f.day.facts.running);
    // With no loose piece there is no running day to close, so no stop time is made up from the
    // meeting's files.
    EXPECT_FALSE(f.day.facts.stoppedAt.has_value()) << "no day stop happens";
    ASSERT_EQ(f.day.plan.closed.size(), 1u);
    EXPECT_TRUE(fs::exists(f.meetings() / "abc.ogg")) << "a rebuilt meeting is never moved";
    EXPECT_TRUE(fs::exists(f.allday / "day.json"));
}

// Each text fails in the reader in a different way: broken syntax, a missing field, a repeated
// field, bad UTF-8 and a wrong type. The outcome must be the same for all five: the old bytes kept
// under a new name, one note, and a fresh journal rebuilt from the piece.
TEST(Recover, UnreadableJournalsAreKeptAside) {
    struct Case {
        const char* what;
        std::string text;
        const char* reason;  // the start of the reader's text
    } cases[] = {
        {"not JSON", "{\"day\":", "[json.exception.parse_error"},
        {"no plan", R"({"day":{}})", "missing field `plan`"},
        {"day twice", R"({"day":{},"day":{},"plan":{"pieces":[],"closed":[]}})", "duplicate field `day`"},
        {"invalid UTF-8", "{\"day\":{\"endedBy\":\"\xff\"},\"plan\":{\"pieces\":[],\"closed\":[]}}",
         "[json.exception.parse_error"},
        {"wrong type", R"({"day":{"running":"yes"},"plan":{"pieces":[],"closed":[]}})", "invalid type"},
    };
    for (const auto& c : cases) {
        Folder f;
        set_mtime(write_piece(f.pieces(), 0, 8.0), T0 + 8);
        spill(f.allday / "day.json", c.text);
        day::recover(f.day);
        std::vector<std::string> bad;
        for (const auto& n : names(f.allday))
            if (n.starts_with("day.json.bad-")) bad.push_back(n);
        ASSERT_EQ(bad.size(), 1u) << c.what;
        // Compared as raw bytes, so the 0xff byte of the UTF-8 case must survive as well.
        EXPECT_EQ(slurp(f.allday / bad[0]), c.text) << c.what;
        // "day.json.bad-" is 13 characters long; what follows is a time in milliseconds, checked
        // against T0 in the same unit.
        const auto ms = std::stoull(bad[0].substr(13));
        EXPECT_GT(ms, 1'700'000'000'000ULL) << c.what;
        ASSERT_EQ(f.day.unjournaled.size(), 1u) << c.what;
        const std::string& note = f.day.unjournaled[0];
        EXPECT_TRUE(note.starts_with(std::string("the journal could not be read (") + c.reason)) << note;
        // The note gives the kept file's name without its time suffix.
        EXPECT_TRUE(note.ends_with(") \u2014 kept as day.json.bad, its pieces recovered from the disk")) << note;
        auto rebuilt = day::read_journal_text(slurp(f.allday / "day.json"));
        ASSERT_TRUE(rebuilt.has_value()) << c.what;
        EXPECT_EQ(rebuilt->plan.closed.size(), 1u) << c.what;
    }
}

TEST(Recover, JournalThatCannotBeSetAsideIsNeverReplaced) {
    Folder f;
    set_mtime(write_piece(f.pieces(), 0, 8.0), T0 + 8);
    const std::string text = "not a journal at all";
    spill(f.allday / "day.json", text);
    // This switch is set outside the folder fixture and would reach later tests. No check stands
    // between here and the call that resets it, so a failed check cannot leave it on.
    base::testing::refuse_set_aside(base::testing::Refuse::Everything);
    day::recover(f.day);
    f.day.persist();
    base::testing::refuse_set_aside(base::testing::Refuse::Nothing);

    EXPECT_EQ(slurp(f.allday / "day.json"), text);
    // Pieces are moved only once a journal can record it, so the pieces folder is still where it
    // was.
    EXPECT_EQ(names(f.allday), (std::vector<std::string>{"day.json", "pieces"})) << "nothing moved unjournaled";
    ASSERT_GE(f.day.unjournaled.size(), 2u);
    EXPECT_TRUE(f.day.unjournaled[0].starts_with("the journal could not be read ("));
    EXPECT_TRUE(f.day.unjournaled[1].starts_with(
        "the journal could not be written: the unreadable day.json could not be set aside ("))
        << f.day.unjournaled[1];
    // The day itself still runs from memory.
    ASSERT_EQ(f.day.plan.closed.size(), 1u);
    // The meeting is closed in memory, but its files wait for a journal that can be written.
    EXPECT_FALSE(f.day.plan.closed[0].placed);

    // Once it can be set aside, the next write does so first.
    EXPECT_TRUE(f.day.persist());
    // The flag stays up while the unreadable file is still in place and drops once that file has
    // been set aside.
    EXPECT_FALSE(f.day.bad_journal);
    bool kept = false;
    for (const auto& n : names(f.allday)) kept = kept || (n.starts_with("day.json.bad-") && slurp(f.allday / n) == text);
    EXPECT_TRUE(kept);
    EXPECT_TRUE(day::read_journal_text(slurp(f.allday / "day.json")).has_value());
}

TEST(Recover, LeftoverTemporaryIsNeverRead) {
    Folder f;
    spill(f.allday / "day.json.tmp", "{half a jour");
    day::Facts facts;
    facts.startedAt = T0;
    facts.nextIndex = 9;
    ASSERT_TRUE(day::replace_journal(f.allday, day::journal_text(facts, {})));
    // Written a second time, so that the leftover is there when recover runs, whatever
    // replace_journal did with the first one.
    spill(f.allday / "day.json.tmp", "{half a jour");
    day::recover(f.day);
    EXPECT_TRUE(f.day.unjournaled.empty());
    EXPECT_EQ(f.day.facts.nextIndex, 9u);
}

TEST(Recover, LaterCallsOnlyPlaceAndSweep) {
    Folder f;
    day::Facts facts;
    facts.startedAt = T0;
    ASSERT_TRUE(day::replace_journal(f.allday, day::journal_text(facts, {})));
    day::recover(f.day);
    // With the journal gone, a write by the second call would show as a new file.
    fs::remove(f.allday / "day.json");
    // A piece that appeared since is not looked for again, and with nothing
    // swept no journal is written.
    write_piece(f.pieces(), 4, 1.0);
    day::recover(f.day);
    EXPECT_FALSE(fs::exists(f.allday / "day.json"));
    EXPECT_TRUE(f.day.plan.pieces.empty());
}

TEST(Journal, FactsReadAndWritten) {
    // Facts that are absent take their defaults, and an unknown key such as "extra" does not make
    // the journal unreadable.
    auto empty = day::read_journal_text(R"({"day":{},"plan":{"pieces":[],"closed":[]},"extra":1})");
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_EQ(empty->facts.startedAt, 0.0);
    EXPECT_FALSE(empty->facts.running);
    EXPECT_FALSE(empty->facts.stoppedAt || empty->facts.endedBy || empty->facts.limitSec);
    EXPECT_EQ(empty->facts.nextIndex, 0u);
    EXPECT_TRUE(empty->facts.faults.empty());

    day::Facts f;
    f.startedAt = 1700000000.125;
    f.running = true;
    // JSON has no infinity or NaN. Both are written as null and read back as absent, so these two
    // values do not survive the round trip.
    f.stoppedAt = std::numeric_limits<double>::infinity();
    f.limitSec = std::nan("");
    f.endedBy = "limit";
    // The largest uint32_t value; the journal with 4294967296 below is one past it and must be
    // refused, not wrapped to 0.
    f.nextIndex = 4294967295u;
    f.faults = {"one", "two"};
    const std::string text = day::journal_text(f, {});
    EXPECT_EQ(text.find(' '), std::string::npos) << "compact";
    EXPECT_TRUE(text.starts_with(
        R"({"day":{"startedAt":1700000000.125,"running":true,"stoppedAt":null,"endedBy":"limit","nextIndex":4294967295,"limitSec":null,"faults":["one","two"]},"plan":)"))
        << text;
    auto back = day::read_journal_text(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_FALSE(back->facts.stoppedAt.has_value());
    EXPECT_FALSE(back->facts.limitSec.has_value());
    EXPECT_EQ(back->facts.faults, f.faults);
    EXPECT_FALSE(day::read_journal_text(R"({"day":{"nextIndex":4294967296},"plan":{"pieces":[],"closed":[]}})"));
    EXPECT_FALSE(day::read_journal_text(R"({"day":{"nextIndex":1.5},"plan":{"pieces":[],"closed":[]}})"));
    EXPECT_FALSE(day::read_journal_text(R"([])"));
}

TEST(Journal, PersistFailuresAreNotedWithinTheirBound) {
    // A Day that was given no folder cannot write, but that is not a failure worth a note.
    day::Day unbound;
    EXPECT_FALSE(unbound.persist());
    EXPECT_TRUE(unbound.unjournaled.empty());

    Folder f;
    ASSERT_TRUE(f.day.persist());
    const std::string before = slurp(f.allday / "day.json");
    f.day.facts.nextIndex = 77;
    fs::remove(f.allday / "day.json.tmp");
    // A folder under the temporary's name keeps every write from opening its file, while the good
    // day.json beside it stays readable.
    fs::create_directories(f.allday / "day.json.tmp");
    for (int i = 0; i < 25; ++i) EXPECT_FALSE(f.day.persist());
    // 25 failures leave only as many notes as the cap allows, so a disk that keeps failing cannot
    // grow the list without end.
    EXPECT_EQ(f.day.unjournaled.size(), day::UNJOURNALED_CAP);
    EXPECT_EQ(slurp(f.allday / "day.json"), before);
    EXPECT_EQ(f.day.facts.nextIndex, 77u) << "memory stays ahead";
}

}  // namespace
