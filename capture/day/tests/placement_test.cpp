// Closed meetings moved into the upload's layout, and held silent pieces
// deleted a day after they ended, on real folders.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "capture/day/journal.hpp"
#include "capture/day/placement.hpp"
#include "day_fixture.hpp"

namespace {

using namespace day_fixture;
using capture::day_plan::Meeting;
using capture::day_plan::Mint;
using capture::day_plan::Verdict;

// Answers the same id on every call, so one Named serves one meeting; a second meeting minted from
// it would share the id.
struct Named final : Mint {
    std::string id;
    explicit Named(std::string i) : id(std::move(i)) {}
    std::string mint() override { return id; }
};

constexpr double T0 = 1'700'000'000.0;

// Speech pieces first..last judged into one meeting closed by the day's stop.
void meeting_of(capture::day::Day& day, const std::string& id, uint32_t first, uint32_t last) {
    // Piece i runs from T0 + 8i to T0 + 8(i + 1), so the pieces touch and no silence can split the
    // meeting: 12 to 14 cover T0 + 96 to T0 + 120.
    Named mint(id);
    for (uint32_t i = first; i <= last; ++i) {
        day.plan.began(i, T0 + 8.0 * i, 48000.0);
        day.plan.judged(i, T0 + 8.0 * (i + 1), 8.0, Verdict::Speech, mint);
    }
    day.plan.stop("stop", T0 + 8.0 * (last + 1), std::nullopt, mint);
}

// Null when no closed meeting has the id. The pointer leads into the plan's own list, so the tests
// look it up again after place() instead of holding it across the call.
const Meeting* closed(const capture::day::Day& day, const std::string& id) {
    for (const auto& m : day.plan.closed)
        if (m.id == id) return &m;
    return nullptr;
}

// The first piece takes the meeting's name and the later ones are numbered from 1 within the
// meeting, whatever their own index: 12 becomes m-three.ogg, 13 becomes 1.ogg and 14 becomes
// 2.ogg.
TEST(Placement, MeetingBecomesFileAndNumberedSegments) {
    Folder f;
    for (uint32_t i : {12u, 13u, 14u, 20u}) write_piece(f.pieces(), i, 1.0);
    // Read before place(), because the pieces leave this folder when they are moved.
    const std::string first = slurp(f.pieces() / "12.ogg");
    const std::string third = slurp(f.pieces() / "14.ogg");
    meeting_of(f.day, "m-three", 12, 14);
    meeting_of(f.day, "m-one", 20, 20);
    f.day.place();

    EXPECT_EQ(slurp(f.meetings() / "m-three.ogg"), first);
    EXPECT_EQ(names(f.meetings() / "segments" / "m-three"), (std::vector<std::string>{"1.ogg", "2.ogg"}));
    EXPECT_EQ(slurp(f.meetings() / "segments" / "m-three" / "2.ogg"), third);
    EXPECT_TRUE(fs::exists(f.meetings() / "m-one.ogg"));
    EXPECT_FALSE(fs::exists(f.meetings() / "segments" / "m-one")) << "a one-piece meeting has no segments";
    EXPECT_TRUE(names(f.pieces()).empty());
    ASSERT_NE(closed(f.day, "m-three"), nullptr);
    EXPECT_TRUE(closed(f.day, "m-three")->placed);
    EXPECT_TRUE(f.day.plan.pieces.empty()) << "placed pieces are forgotten";
    EXPECT_TRUE(f.day.facts.faults.empty());
    // The journal on disk says the same.
    auto j = capture::day::read_journal_text(slurp(f.allday / "day.json"));
    ASSERT_TRUE(j.has_value()) << j.error();
    EXPECT_TRUE(j->plan.closed.at(0).placed);
    EXPECT_TRUE(j->plan.pieces.empty());
}

// A piece missing from its folder counts as moved when its target exists. So 12 and 13 are passed
// over, only 14 is renamed, and the meeting ends up placed with no fault.
TEST(Placement, InterruptedRunFinishesWithoutANote) {
    Folder f;
    for (uint32_t i : {12u, 13u, 14u}) write_piece(f.pieces(), i, 1.0);
    meeting_of(f.day, "m", 12, 14);
    // A run that moved two pieces and stopped.
    fs::create_directories(f.meetings() / "segments" / "m");
    fs::rename(f.pieces() / "12.ogg", f.meetings() / "m.ogg");
    fs::rename(f.pieces() / "13.ogg", f.meetings() / "segments" / "m" / "1.ogg");
    f.day.place();
    EXPECT_TRUE(f.day.plan.closed.at(0).placed);
    EXPECT_TRUE(fs::exists(f.meetings() / "segments" / "m" / "2.ogg"));
    EXPECT_TRUE(f.day.facts.faults.empty()) << f.day.facts.faults.at(0);
}

// Two different troubles: piece 1 has both its source and a file at its target, piece 5 has
// neither. place() must not overwrite the first, must note both, and must go on with the pieces it
// can move.
TEST(Placement, TroubleLeavesTheMeetingUnplacedAndNoted) {
    Folder f;
    for (uint32_t i : {1u, 2u}) write_piece(f.pieces(), i, 1.0);
    meeting_of(f.day, "taken", 1, 2);
    meeting_of(f.day, "lost", 5, 5);  // its file never existed
    spill(f.meetings() / "taken.ogg", "someone's file");
    const std::string piece1 = slurp(f.pieces() / "1.ogg");
    f.day.place();
    f.day.place();
    const std::vector<std::string> note{
        "both piece 1 and its place in taken exist \u2014 left as they are",
        "piece 5 of lost is not on the disk",
    };
    // Two notes from each of two runs, in the order the meetings were closed. The size is asserted
    // first because the indexing below relies on it.
    ASSERT_EQ(f.day.facts.faults.size(), 4u);
    EXPECT_EQ(f.day.facts.faults[0], note[0]);
    EXPECT_EQ(f.day.facts.faults[1], note[1]);
    EXPECT_EQ(f.day.facts.faults[2], note[0]) << "every try notes again";
    EXPECT_EQ(slurp(f.meetings() / "taken.ogg"), "someone's file");
    EXPECT_EQ(slurp(f.pieces() / "1.ogg"), piece1);
    EXPECT_FALSE(closed(f.day, "taken")->placed);
    EXPECT_FALSE(closed(f.day, "lost")->placed);
    // The rest of the meeting still moved; its pieces stay in the plan.
    EXPECT_TRUE(fs::exists(f.meetings() / "segments" / "taken" / "1.ogg"));
    // Piece 2 has been moved, but pieces are forgotten only once their whole meeting is placed, so
    // that a later run still knows what belongs to it.
    EXPECT_NE(f.day.plan.piece(2), nullptr);

    // With the fault list full, the notes are dropped and nothing else changes.
    f.day.facts.faults.resize(capture::day::FAULT_CAP, "older");
    // The resize put copies of "older" behind the four notes, so a changed size or last entry
    // would show that a new note got in.
    f.day.place();
    EXPECT_EQ(f.day.facts.faults.size(), capture::day::FAULT_CAP);
    EXPECT_EQ(f.day.facts.faults.back(), "older");
}

// The journal has to be written before the first file moves. When that fails, the piece stays
// where it is, the meeting stays unplaced, and the reason goes to unjournaled.
TEST(Placement, UnwritableJournalMovesNothing) {
    Folder f;
    write_piece(f.pieces(), 3, 1.0);
    meeting_of(f.day, "m", 3, 3);
    fs::create_directories(f.allday / "day.json.tmp");  // cannot be opened for writing
    f.day.place();
    EXPECT_TRUE(fs::exists(f.pieces() / "3.ogg"));
    EXPECT_FALSE(fs::exists(f.meetings() / "m.ogg"));
    EXPECT_FALSE(f.day.plan.closed.at(0).placed);
    ASSERT_EQ(f.day.unjournaled.size(), 1u);
    EXPECT_TRUE(f.day.unjournaled[0].starts_with("the journal could not be written: day.json.tmp: "))
        << f.day.unjournaled[0];
}

TEST(Expiry, HeldSilentPiecesGoADayAfterTheyEnded) {
    Folder f;
    Named mint("m");
    // Far enough on that piece 4, begun at T0, is 200,000 s old: only its missing end keeps it
    // from expiring.
    const double now = T0 + 200'000.0;
    struct Held {
        uint32_t index;
        double ended_ago;
        bool file;
    } held[] = {{1, 86'399.0, true}, {2, 86'400.0, true}, {3, 90'000.0, false}};
    // The three cases sit around the limit of 86,400 s: piece 1 is one second short of it, piece 2
    // is exactly on it and already goes, and piece 3 is past it with no file to delete.
    for (const auto& h : held) {
        if (h.file) write_piece(f.pieces(), h.index, 1.0);
        f.day.plan.began(h.index, now - h.ended_ago - 8.0, 48000.0);
        f.day.plan.judged(h.index, now - h.ended_ago, 8.0, Verdict::Silent, mint);
    }
    f.day.plan.began(4, T0, 48000.0);  // still writing: no end, never expires
    write_piece(f.pieces(), 4, 1.0);

    EXPECT_TRUE(capture::day::sweep_expired_at(f.day, now));
    EXPECT_TRUE(fs::exists(f.pieces() / "1.ogg"));
    EXPECT_FALSE(fs::exists(f.pieces() / "2.ogg"));
    EXPECT_TRUE(fs::exists(f.pieces() / "4.ogg"));
    std::vector<uint32_t> left;
    for (const auto& p : f.day.plan.pieces) left.push_back(p.index);
    EXPECT_EQ(left, (std::vector<uint32_t>{1, 4})) << "a file already gone is forgotten too";
    EXPECT_TRUE(f.day.facts.faults.empty());
    EXPECT_FALSE(capture::day::sweep_expired_at(f.day, now)) << "nothing more to forget";
    // One second later piece 1 has also been over for 86,400 s. The result is true when the sweep
    // forgot at least one piece, and false when it forgot none.
    EXPECT_TRUE(capture::day::sweep_expired_at(f.day, now + 1.0));
}

// Silent pieces the day's stop kept as notes belong to a meeting: when its
// placement failed (or a recovery comes a day later) they wait for the next
// placement, not for the expiry; a lone silent piece beside them still goes.
TEST(Expiry, SilentPiecesOfAMeetingOutliveTheHold) {
    Folder f;
    Named mint("notes");
    for (uint32_t i : {1u, 2u, 3u}) {
        write_piece(f.pieces(), i, 1.0);
        // Piece i starts at T0 + 8i, so the keep-from time T0 + 16 below is the very start of
        // piece 2, while piece 1 began 8 s before it.
        f.day.plan.began(i, T0 + 8.0 * i, 48000.0);
        f.day.plan.judged(i, T0 + 8.0 * (i + 1), 8.0, Verdict::Silent, mint);
    }
    // Only pieces from keep_from on become notes: piece 1 stays alone.
    const auto notes = f.day.plan.stop("stop", T0 + 40.0, T0 + 16.0, mint);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].pieces, (std::vector<uint32_t>{2, 3}));
    fs::create_directories(f.allday / "day.json.tmp");  // the placement fails
    f.day.place();
    ASSERT_FALSE(closed(f.day, "notes")->placed);

    // Piece 3 ended last, at T0 + 32, so by T0 + 86,500 all three pieces are past the hold. Only
    // belonging to an unplaced meeting keeps 2 and 3, and the second, much later sweep must not
    // change that.
    for (double later : {86'400.0 + 100.0, 3 * 86'400.0}) {
        capture::day::sweep_expired_at(f.day, T0 + later);
        EXPECT_FALSE(fs::exists(f.pieces() / "1.ogg")) << later;
        EXPECT_TRUE(fs::exists(f.pieces() / "2.ogg")) << later;
        EXPECT_TRUE(fs::exists(f.pieces() / "3.ogg")) << later;
        std::vector<uint32_t> left;
        for (const auto& p : f.day.plan.pieces) left.push_back(p.index);
        EXPECT_EQ(left, (std::vector<uint32_t>{2, 3})) << later;
    }
    EXPECT_TRUE(f.day.facts.faults.empty());
}

TEST(Expiry, DeletionThatFailsKeepsThePiece) {
    Folder f;
    Named mint("m");
    fs::create_directories(f.pieces() / "6.ogg" / "inside");  // a folder: unlink refuses it
    f.day.plan.began(6, T0, 48000.0);
    f.day.plan.judged(6, T0 + 8.0, 8.0, Verdict::Silent, mint);
    // The piece ended 99,992 s earlier and is due, but its deletion fails. The sweep then answers
    // false, notes the fault and keeps the piece in the plan, so the file on disk is not lost from
    // the records.
    EXPECT_FALSE(capture::day::sweep_expired_at(f.day, T0 + 100'000.0));
    ASSERT_EQ(f.day.facts.faults.size(), 1u);
    EXPECT_TRUE(f.day.facts.faults[0].starts_with("could not delete held piece 6: ")) << f.day.facts.faults[0];
    EXPECT_NE(f.day.plan.piece(6), nullptr);
}

}  // namespace
