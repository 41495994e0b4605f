/*
 * Exercises the splitting of an all-day recording into numbered files: picking a free name, moving
 * on to the next piece once PIECE_FRAMES samples are in, and carrying on in the old piece when a
 * new one cannot be made. Pieces::open gives the bookkeeping and the first writer together. For
 * each packet the caller writes first, with a position counted from the piece's start, and then
 * calls after_packet with the position in the whole recording, which may put a new writer in place
 * of the old. The last tests run the same path through Mixer.
 */
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <cmath>
#include <fmt/format.h>

#include "capture/mixer.hpp"
#include "capture/pieces.hpp"
#include "ogg_reader.hpp"

namespace {

using namespace capture;
using capture::fixture::TempDir;
using pieces::Pieces;

void touch(const std::filesystem::path& p) { std::ofstream(p) << "someone else's"; }

// Not real audio: the tests that use it look at names, lengths and fault lines and never decode.
std::vector<uint8_t> tiny(uint8_t v = 1) { return std::vector<uint8_t>(8, v); }

TEST(Pieces, TakenNamesAreSkippedWithFaultLines) {
    TempDir tmp;
    auto folder = tmp.path / "pieces";
    std::filesystem::create_directories(folder);
    touch(folder / "7.ogg");
    touch(folder / "8.ogg");
    // The search starts at 7 and goes upward: 7 and 8 are taken, so the piece is 9, with one fault
    // line for each name passed.
    auto opened = Pieces::open(folder, 7);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->pieces.index, 9u);
    EXPECT_EQ(opened->path, folder / "9.ogg");
    ASSERT_EQ(opened->pieces.faults.size(), 2u);
    // The part in brackets ends in the system's own error text, so the pattern leaves it open.
    std::regex line("piece 7 was already on the disk \u2014 skipped \\(piece 7: .+\\)");
    EXPECT_TRUE(std::regex_match(opened->pieces.faults[0], line)) << opened->pieces.faults[0];
    EXPECT_TRUE(opened->pieces.faults[1].starts_with("piece 8 was already on the disk"));
    // 14 is the length of the text touch() writes.
    EXPECT_EQ(fixture::file_bytes(folder / "7.ogg").size(), 14u) << "never overwritten";
}

TEST(Pieces, AHundredTakenNamesFailTheStart) {
    TempDir tmp;
    // Takes 0 to 99, so the hundred tries from 0 run out although 100.ogg is free.
    for (int i = 0; i < 100; ++i) touch(tmp.path / fmt::format("{}.ogg", i));
    auto opened = Pieces::open(tmp.path, 0);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, Error::Kind::Io);
    EXPECT_EQ(opened.error().text(), "no free piece name in a hundred tries");
}

TEST(Pieces, FolderThatCannotBeMadeIsIo) {
    TempDir tmp;
    touch(tmp.path / "file");
    // The parent is a regular file, so no folder can be created under it.
    auto opened = Pieces::open(tmp.path / "file" / "pieces", 0);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, Error::Kind::Io);
}

TEST(Pieces, RemovedFolderIsRetriedEverySecondOfAudio) {
    TempDir tmp;
    auto folder = tmp.path / "p";
    auto opened = Pieces::open(folder, 0);
    ASSERT_TRUE(opened);
    // References into opened: when after_packet changes the writer or the start, the lambda below
    // works with the new values.
    auto& ps = opened->pieces;
    auto& w = opened->writer;
    // The open file of piece 0 stays writable after its name is gone; only creating a new file
    // fails.
    std::filesystem::remove_all(folder);
    uint64_t b = 0;
    auto packet = [&] {
        b += 960;
        // b counts the whole recording and ps.start is where the piece began, so each piece's
        // positions begin near 0.
        ASSERT_TRUE(w.packet(tiny(), b - ps.start));
        ps.after_packet(w, b);
    };
    while (b < pieces::PIECE_FRAMES + 3 * 48000) packet();
    // Attempts at 300 s, 301 s, 302 s and 303 s.
    ASSERT_EQ(ps.faults.size(), 4u);
    for (const auto& f : ps.faults) EXPECT_TRUE(f.starts_with("piece 1 could not be created, piece 0 grows: piece 1: ")) << f;
    EXPECT_EQ(ps.index, 0u);
    // A failed try moves the next one 48000 samples on, so a lasting fault gives one line a second
    // and not one per packet.
    EXPECT_EQ(ps.next_roll, pieces::PIECE_FRAMES + 4 * 48000);
    // A failed try does not end the piece, so nothing is listed as rolled yet.
    EXPECT_TRUE(ps.rolled.empty());
    std::filesystem::create_directories(folder);
    while (b < pieces::PIECE_FRAMES + 4 * 48000) packet();
    EXPECT_EQ(ps.index, 1u);
    ASSERT_EQ(ps.rolled.size(), 1u);
    EXPECT_DOUBLE_EQ(ps.rolled[0].durationSec, 304.0) << "the piece grew past five minutes";
    // The new piece begins exactly where the old one ended, so no sample is counted twice or lost.
    EXPECT_EQ(ps.start, b);
    EXPECT_TRUE(std::filesystem::exists(folder / "1.ogg"));
}

TEST(Pieces, FaultLinesWhileRollingAreCapped) {
    TempDir tmp;
    auto folder = tmp.path / "p";
    auto opened = Pieces::open(folder, 0);
    ASSERT_TRUE(opened);
    std::filesystem::remove_all(folder);
    auto& ps = opened->pieces;
    // Each call is one second further on, when the next try is due, so 80 tries fail. The list
    // must stop growing at its cap.
    for (int i = 0; i < 80; ++i) ps.after_packet(opened->writer, pieces::PIECE_FRAMES + i * 48000);
    EXPECT_EQ(ps.faults.size(), pieces::FAULT_CAP);
}

TEST(Pieces, RollSkipsATakenNextName) {
    TempDir tmp;
    auto folder = tmp.path / "p";
    auto opened = Pieces::open(folder, 0);
    ASSERT_TRUE(opened);
    touch(folder / "1.ogg");
    auto& ps = opened->pieces;
    ASSERT_TRUE(opened->writer.packet(tiny(), 960));
    // The roll goes by the position passed in, not by the packets written, so one packet is enough
    // to test it.
    ps.after_packet(opened->writer, pieces::PIECE_FRAMES);
    EXPECT_EQ(ps.index, 2u);
    ASSERT_EQ(ps.faults.size(), 1u);
    EXPECT_TRUE(ps.faults[0].starts_with("piece 1 was already on the disk \u2014 skipped"));
    EXPECT_EQ(ps.rolled.size(), 1u);
}

TEST(Pieces, StopTenSecondsIntoAPiece) {
    TempDir tmp;
    auto m = Mixer::split(tmp.path / "p", 0);
    ASSERT_TRUE(m) << m.error().text();
    std::vector<float> b(960, 0.1f);
    // 500 blocks of 960 samples are 10 s. Only the microphone is fed; the silent other half must
    // not hold back or shorten the piece.
    for (int i = 0; i < 500; ++i) m->push(Half::Microphone, b, i * 0.02);
    auto measured = m->finish();
    ASSERT_TRUE(measured);
    ASSERT_EQ(m->pieces->rolled.size(), 1u);
    EXPECT_DOUBLE_EQ(m->pieces->rolled[0].durationSec, 10.0);
    EXPECT_EQ(measured->path, (tmp.path / "p" / "0.ogg").string());
    // 1.6e9 seconds lies in 2020, so endedAt must be wall-clock time and not a position in the
    // audio.
    EXPECT_GT(m->pieces->rolled[0].endedAt, 1.6e9);
}

TEST(Pieces, NowSec) {
    using namespace std::chrono;
    // A clock set before 1970 gives 0 and not a negative time.
    EXPECT_EQ(pieces::seconds_since_epoch(system_clock::time_point{} - hours(1)), 0.0);
    EXPECT_DOUBLE_EQ(pieces::seconds_since_epoch(system_clock::time_point{} + milliseconds(1500)), 1.5);
    EXPECT_GT(pieces::now_sec(), 1.6e9);
}

// A twelve-minute feed through the mixer in all-day mode.
TEST(Pieces, TwelveMinutesMakeThreePieces) {
    TempDir tmp;
    auto folder = tmp.path / "pieces";
    auto m = Mixer::split(folder, 0);
    ASSERT_TRUE(m);
    std::vector<float> mic(960), sys(960);
    for (size_t i = 0; i < 960; ++i) {
        // 20 ms hold 6 whole periods of 300 Hz and 12 of 600 Hz, so the repeated block joins
        // without a jump.
        mic[i] = 0.2f * std::sin(2 * M_PI * 300 * i / 48000.0);
        sys[i] = 0.2f * std::sin(2 * M_PI * 600 * i / 48000.0);
    }
    const int blocks = 12 * 60 * 50;
    for (int i = 0; i < blocks; ++i) {
        // The time stamps start at 50 s, yet the pieces must still measure 300, 300 and 120 s.
        m->push(Half::Microphone, mic, 50.0 + i * 0.02);
        m->push(Half::MeetingSound, sys, 50.0 + i * 0.02);
    }
    auto measured = m->finish();
    ASSERT_TRUE(measured);
    const auto& rolled = m->pieces->rolled;
    ASSERT_EQ(rolled.size(), 3u);
    EXPECT_TRUE(m->pieces->faults.empty());
    const double want_sec[] = {300.0, 300.0, 120.0};
    for (uint32_t n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(rolled[n].index, n);
        EXPECT_EQ(rolled[n].path, folder / fmt::format("{}.ogg", n));
        EXPECT_DOUBLE_EQ(rolled[n].durationSec, want_sec[n]);
        auto r = fixture::read_ogg(rolled[n].path);
        EXPECT_TRUE(r.crc_ok);
        ASSERT_GE(r.pages.size(), 3u);
        // The piece number is mixed into the serial by XOR, so the pieces differ and piece 0 keeps
        // the base value.
        for (const auto& pg : r.pages) ASSERT_EQ(pg.serial, n ^ 0x6E757069u);
        EXPECT_EQ(r.pages[2].granule, 50 * 960) << "each piece counts from its own start";
        EXPECT_TRUE(r.pages.back().eos);
        EXPECT_EQ(r.pages.back().granule, static_cast<int64_t>(want_sec[n] * 48000));
        // Fifty packets a second plus the two headers: 15002 for a full piece and 6002 for the
        // last.
        EXPECT_EQ(r.packets.size(), 2 + static_cast<size_t>(want_sec[n] * 50));
        for (size_t p = 0; p + 1 < r.pages.size(); ++p) EXPECT_FALSE(r.pages[p].eos);
    }
    auto info = fixture::run("opusinfo " + (folder / "0.ogg").string());
    // opusinfo warns about the zero pre-skip (and exits 1 for it); it finds no error.
    EXPECT_EQ(info.out.find("ERROR"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Playback length: 5m:00.000s"), std::string::npos) << info.out;
}

}  // namespace
