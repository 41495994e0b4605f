/*
 * Tests how the mixer places timed blocks from two sources on one timeline and writes them to an
 * Ogg Opus file. Blocks go in through push with a clock time, the encoder follows behind the
 * tracks, and finish pads, closes and measures the recording. The tests read the mixer's own
 * counters as well as the finished file. They cover late and returning sources, rebuilds, pauses,
 * stops and write errors, and the last ones drive a single track directly.
 */
#include <cmath>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <gtest/gtest.h>

#include "capture/mixer.hpp"
#include "ogg_reader.hpp"

namespace {

using namespace capture;
using capture::fixture::TempDir;

constexpr double T0 = 100.0;  // the shared clock's time of the first block

std::vector<float> block(float value, size_t n = 960) { return std::vector<float>(n, value); }
// Block i starts i * 960 frames after the first one, so consecutive numbers join without a gap.
double at(int i) { return T0 + i * 0.02; }

struct MixerTest : ::testing::Test {
    TempDir tmp;
    // Must be declared before m, whose initialiser calls make() and reads this path.
    std::filesystem::path path = tmp.path / "rec.ogg";
    Mixer m = make();

    Mixer make() {
        auto r = Mixer::create(path);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns one.
        EXPECT_TRUE(r) << r.error().text();
        return std::move(*r);
    }
    void mic(int i, float v = 0.25f) { m.push(Half::Microphone, block(v), at(i)); }
    void sys(int i, float v = 0.25f) { m.push(Half::MeetingSound, block(v), at(i)); }
    void both(int from, int to) {
        for (int i = from; i < to; ++i) {
            mic(i);
            sys(i);
        }
    }
};

TEST_F(MixerTest, OnlyTheMicrophoneDelivers) {
    for (int i = 0; i < 500; ++i) {
        mic(i, 0.3f);
        uint64_t end = m.mic.end;
        ASSERT_EQ(end, 960u * (i + 1));
        // The file trails the microphone by 3 s while it records.
        uint64_t lag = end > 144000 ? end - 144000 : 0;
        EXPECT_LE(m.encoded, lag);
        // Together with the check above, this puts the encoder less than one packet behind the
        // limit. At an end of 145920 the limit is 1920, so it must have passed 960.
        EXPECT_GT(m.encoded + 960, lag);
    }
    auto measured = m.finish();
    ASSERT_TRUE(measured) << measured.error().text();
    // Stopping also writes the 3 s that were held back: 500 blocks of 960 frames are 480000.
    EXPECT_EQ(m.written, 480000u);
    EXPECT_DOUBLE_EQ(measured->file_seconds, 10.0);
    EXPECT_EQ(m.sys.end, 0u) << "a track never written gets no tail";
    EXPECT_EQ(m.sys.missing, 0u);
    EXPECT_EQ(measured->sys_lost_line, "");
    EXPECT_EQ(measured->mic_blocks, 500u);
    EXPECT_NEAR(measured->mic_mean_db, 20 * std::log10(0.3), 1e-3);
    // -120 dB is what a track without sound reports.
    EXPECT_EQ(measured->sys_mean_db, -120.0f);
    EXPECT_GT(measured->bytes, 95u);
    EXPECT_EQ(measured->bytes, std::filesystem::file_size(path));

    auto pcm = fixture::decode_opus(fixture::read_ogg(path));
    ASSERT_EQ(pcm.size(), 2u * 480000);
    double l = 0, r = 0;
    // Samples are interleaved, left at 2i and right at 2i + 1. The sums leave out the first
    // second.
    for (size_t i = 48000; i < 480000; ++i) {
        l += pcm[2 * i] * pcm[2 * i];
        r += pcm[2 * i + 1] * pcm[2 * i + 1];
    }
    EXPECT_GT(l, 1000 * r) << "the right channel carries nothing";
}

TEST_F(MixerTest, HalfLaggingByHalfASecondLeavesNoHole) {
    // The meeting sound arrives 25 blocks after the microphone, same clock.
    for (int i = 0; i < 500; ++i) {
        mic(i);
        if (i >= 25) {
            sys(i - 25);
            EXPECT_EQ(m.encoded / 960, (m.sys.end > 9600 ? m.sys.end - 9600 : 0) / 960) << "encoded 200 ms behind the slower half";
        }
    }
    // Delivers the 25 outstanding blocks, so both halves end at 480000 and the stop has nothing to
    // fill in.
    for (int i = 475; i < 500; ++i) sys(i);
    auto measured = m.finish();
    ASSERT_TRUE(measured);
    EXPECT_EQ(m.mic.missing + m.sys.missing, 0u);
    EXPECT_EQ(m.sys.shortfall.holes, 0u);
    EXPECT_EQ(m.sys_late.late_total, 0u);
    EXPECT_EQ(m.written, 480000u);
}

TEST_F(MixerTest, LateHalfIsMovedForwardAfterTwoSeconds) {
    // The microphone leads by ten blocks, so the meeting sound's last on-time
    // block sees the other track 9600 frames ahead.
    for (int i = 0; i < 110; ++i) {
        mic(i);
        if (i >= 10) sys(i - 10);
    }
    // The microphone has 110 blocks (105600 frames) and the meeting sound 100 (96000), hence a
    // lead of 9600.
    ASSERT_EQ(m.sys_late.ahead, 9600u);
    // The meeting sound stalls while the microphone goes on to 10 s.
    for (int i = 110; i < 500; ++i) mic(i);
    uint64_t sys_end = m.sys.end;
    ASSERT_EQ(sys_end, 96000u);
    // It comes back with its old clock: every block lands below the encoded position.
    int mi = 500;
    for (int k = 0; k < 100; ++k) {
        mic(mi++);
        sys(100 + k);
        ASSERT_EQ(m.sys.end, sys_end) << "late blocks are dropped";
        ASSERT_EQ(m.sys_late.re_anchors, 0u);
    }
    EXPECT_EQ(m.sys_late.late_total, 96000u);
    // 100 dropped blocks of 960 frames make exactly 2 s of unbroken lateness. That is not yet
    // enough to move the track; the next late block does it.
    EXPECT_EQ(m.sys_late.late_run, 96000u);
    mic(mi++);
    uint64_t mic_end = m.mic.end;
    sys(200);
    EXPECT_EQ(m.sys_late.re_anchors, 1u);
    EXPECT_EQ(m.sys.end, mic_end) << "the block ends where the other track ends";
    // The microphone has 601 blocks and ends at 576960, so the moved block starts at 576000. The
    // track stopped at 96000, which leaves a hole of 480000 frames.
    uint64_t hole = mic_end - 960 - sys_end;
    EXPECT_EQ(m.sys.shortfall.moved, 9600u) << "the hole is credited up to the last ahead";
    // The usual lead of 9600 frames is a shift and not lost sound, so 470400 of the 480000 count
    // as missing.
    EXPECT_EQ(m.sys.missing, hole - 9600);
    EXPECT_EQ(m.sys.shortfall.holes, 1u);
    // Later blocks follow on time.
    mic(mi++);
    sys(201);
    // The shift stays in force, so the next block on the old clock lands level with the
    // microphone.
    EXPECT_EQ(m.sys.end, m.mic.end);
    EXPECT_EQ(m.sys_late.re_anchors, 1u);
    auto measured = m.finish();
    ASSERT_TRUE(measured);
    EXPECT_EQ(measured->re_anchors, 1u);
    EXPECT_DOUBLE_EQ(measured->sys_late_seconds, 2.0);
}

TEST_F(MixerTest, ComeBackFarAheadIsGluedOnAndNearAheadLeavesAHole) {
    struct Case {
        double ahead_s;
        bool glued;
    } cases[] = {{31.0, true}, {29.0, false}};
    // The two cases sit on either side of 30 s. Each gets its own directory and mixer, because a
    // push leaves corrections and holes behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ahead_s);
        TempDir dir;
        auto made = Mixer::create(dir.path / "a.ogg");
        ASSERT_TRUE(made);
        Mixer& x = *made;
        for (int i = 0; i < 50; ++i) {
            x.push(Half::Microphone, block(0.2f), at(i));
            x.push(Half::MeetingSound, block(0.2f), at(i));
        }
        uint64_t m2 = x.further_end();
        ASSERT_EQ(m2, 48000u);
        // The next block is due at T0 + 1.0, so ahead_s is exactly how early the clock says this
        // one is.
        double back = T0 + 1.0 + c.ahead_s;
        x.push(Half::MeetingSound, block(0.2f), back);
        if (c.glued) {
            EXPECT_EQ(x.came_back, 1u);
            EXPECT_NEAR(x.correction[1], c.ahead_s, 1e-9);
            EXPECT_EQ(x.sys.end, m2 + 960) << "written at the further end";
            EXPECT_EQ(x.sys.missing, 0u);
            // The correction is kept, so a block 20 ms later on the same clock joins on directly.
            x.push(Half::MeetingSound, block(0.2f), back + 0.02);
            EXPECT_EQ(x.sys.end, m2 + 1920);
        } else {
            EXPECT_EQ(x.came_back, 0u);
            // For 29 s this is 48000 + 1392000 = 1440000, with 1392000 frames missing before it.
            uint64_t pos = m2 + static_cast<uint64_t>(c.ahead_s * 48000);
            EXPECT_EQ(x.sys.end, pos + 960);
            EXPECT_EQ(x.sys.missing, pos - m2) << "the hole before it counts as missing";
            EXPECT_EQ(x.sys.shortfall.holes, 1u);
        }
    }
}

TEST_F(MixerTest, PushAfterRebuildReanchorsAtTheFurtherEnd) {
    both(0, 100);
    mic(100);
    // The microphone leads with 101 blocks, so the further end is 96960.
    uint64_t further = m.further_end();
    // Sets by hand the state a capture rebuild leaves. The next push must clear the flag, note the
    // generation and tie its own time to the further end.
    m.rebuilt = true;
    m.rebuild_generation = 3;
    // The new capture's clock says something else entirely.
    m.push(Half::MeetingSound, block(0.2f), 5000.0);
    EXPECT_FALSE(m.rebuilt);
    EXPECT_EQ(m.generation_seen, 3u);
    EXPECT_EQ(m.floor, further);
    EXPECT_EQ(m.sys.end, further + 960);
    // A microphone block stamped before the new origin lands below the floor.
    uint64_t mic_end = m.mic.end;
    // 0.1 s before the new origin is 4800 frames below the floor, so the block is dropped.
    m.push(Half::Microphone, block(0.2f), 4999.9);
    EXPECT_EQ(m.mic.end, mic_end);
    m.push(Half::Microphone, block(0.2f), 5000.0);
    EXPECT_EQ(m.mic.end, further + 960);
}

TEST_F(MixerTest, PauseCutsTheSpanOut) {
    both(0, 100);  // 2 s
    m.pause_at(2.0);
    m.pause_at(2.5);  // a second pause changes nothing
    for (int i = 100; i < 150; ++i) {
        // These blocks are louder than the rest, so one that leaked through would raise the peak
        // checked at the end.
        mic(i, 0.9f);
        sys(i, 0.9f);
    }
    m.resume_at(3.0);
    both(150, 250);  // 2 s more
    auto measured = m.finish();
    ASSERT_TRUE(measured);
    // 100 blocks before the pause and 100 after it make 200 * 960 = 192000 frames.
    EXPECT_EQ(m.written, 192000u) << "4 s: the paused second is not in the file";
    EXPECT_EQ(m.mic.missing + m.sys.missing, 0u) << "no silent gap at the pause";
    EXPECT_FLOAT_EQ(m.mic.peak, 0.25f) << "blocks pushed while paused never count";
}

TEST_F(MixerTest, FinalPacketIsPaddedToWholePackets) {
    for (int i = 0; i < 50; ++i) mic(i);
    m.push(Half::Microphone, block(0.25f, 1000), at(50));
    uint64_t total = 50 * 960 + 1000;
    auto measured = m.finish();
    ASSERT_TRUE(measured);
    EXPECT_EQ(m.written % 960, 0u);
    // 49000 frames round up to 52 packets, or 49920, so 920 frames of silence are added. The last
    // granule position includes them.
    EXPECT_EQ(m.written, (total + 959) / 960 * 960);
    auto r = fixture::read_ogg(path);
    EXPECT_EQ(r.pages.back().granule, static_cast<int64_t>(m.written));
    EXPECT_TRUE(r.pages.back().eos);
}

TEST_F(MixerTest, StopBeforeAnyPacketLeavesTheHeaderFile) {
    mic(0);
    auto measured = m.finish();
    ASSERT_TRUE(measured);
    // A single block is too short to be encoded while recording, so the stop writes it.
    EXPECT_EQ(m.written, 960u);
    TempDir other;
    auto e = Mixer::create(other.path / "empty.ogg");
    ASSERT_TRUE(e);
    auto fin = e->finish();
    ASSERT_TRUE(fin);
    // Without a push the file holds its headers and nothing else.
    EXPECT_EQ(fin->bytes, 95u);
    EXPECT_EQ(fin->file_seconds, 0.0);
}

TEST_F(MixerTest, StopTailsAndMeasures) {
    both(0, 100);
    for (int i = 100; i < 150; ++i) mic(i);  // the meeting sound stops 1 s early
    m.set_stop_point();
    auto measured = m.finish();
    ASSERT_TRUE(measured);
    EXPECT_EQ(m.sys.shortfall.end, 48000u);
    EXPECT_EQ(m.sys.missing, 48000u);
    // The measured length excludes the silence that finish appends to level the two tracks.
    EXPECT_DOUBLE_EQ(measured->sys_seconds, 2.0) << "the end before the tail";
    EXPECT_DOUBLE_EQ(measured->lost_seconds, 1.0);
    // No cause is set here, so the tail gives a total but no position list.
    EXPECT_EQ(measured->sys_lost_line, "end 1.00s");
    EXPECT_TRUE(m.closed);
    uint64_t end = m.mic.end;
    mic(150);
    EXPECT_EQ(m.mic.end, end) << "a closed mixer takes no block";
}

TEST_F(MixerTest, DeviceSwitchTailRunsToTheStopTime) {
    both(0, 100);  // 2 s, then both halves go quiet for a device switch
    auto& sf = m.sys.shortfall;
    // Fills in by hand what a device switch would record, on the meeting half alone. The tail then
    // runs from the mark to the stop time: 5.0 - 2.0 is 3 s, or 144000 frames.
    sf.mark_time = 2.0;
    sf.mark_position = 96000;
    sf.mark_cause = "device switch";
    sf.cause = track::shortfall::Cause{96000, "device switch"};
    sf.stop_time = 5.0;
    auto measured = m.finish();
    ASSERT_TRUE(measured);
    EXPECT_EQ(m.sys.end, 96000u + 3 * 48000);
    EXPECT_EQ(m.sys.missing, 3u * 48000);
    EXPECT_EQ(m.mic.missing, 0u) << "no mark, no switch tail";
    EXPECT_DOUBLE_EQ(measured->switch_seconds, 3.0);
    EXPECT_DOUBLE_EQ(measured->lost_seconds, 3.0);
    EXPECT_EQ(measured->sys_lost_line, "end 3.00s \u00b7 at 2.000s +3.000s device switch");
}

// A disk that fills up mid-recording: pushes go on without a word, the stop
// answers the write error, and the file keeps its whole pages.
TEST_F(MixerTest, FullDiskDuringRecordingIsTheStopsError) {
    // The size limit applies to a whole process, so a child takes it and the test runner keeps its
    // own.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // With SIGXFSZ ignored, a write past the limit fails with an error and does not kill the
    // child. The child leaves through _exit, which skips destructors, so the temporary directory
    // stays for the parent. Codes 3, 4 and 5 tell which step went wrong.
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit rl{40000, 40000};  // the first audio page fits, the recording (57 kB) does not
        ::setrlimit(RLIMIT_FSIZE, &rl);
        auto x = Mixer::create(tmp.path / "full.ogg");
        if (!x) _exit(3);
        for (int i = 0; i < 1500; ++i) {
            x->push(Half::Microphone, block(0.2f), at(i));
            x->push(Half::MeetingSound, block(0.2f), at(i));
        }
        // 1500 blocks were pushed, so this shows that encoding kept moving after the writes began
        // to fail.
        if (x->encoded < 1400u * 960) _exit(4);  // the timeline went on
        auto fin = x->finish();
        _exit(!fin && fin.error().kind == Error::Kind::Io ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto r = fixture::read_ogg(tmp.path / "full.ogg");
    EXPECT_TRUE(r.crc_ok);
    EXPECT_EQ(r.trailing, 0u);
    // Two header pages and at least one page of audio.
    EXPECT_GE(r.pages.size(), 3u);
}

TEST_F(MixerTest, ExistingFileIsNeverTruncated) {
    auto p = tmp.path / "taken.ogg";
    { std::ofstream(p) << "earlier recording"; }
    auto r = Mixer::create(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Io);
    // 17 is the length of the text written above.
    EXPECT_EQ(std::filesystem::file_size(p), 17u);
}

// The two lists follow different rules. A dead device is named once however often it returns,
// while the sound path skips only a name equal to the last one and so shows a return to an earlier
// source.
TEST_F(MixerTest, NamesListedOnce) {
    m.mic_died_of_zeros("Built-in");
    m.mic_died_of_zeros("USB");
    m.mic_died_of_zeros("Built-in");
    EXPECT_EQ(m.died_of_zeros, (std::vector<std::string>{"Built-in", "USB"}));
    struct Step {
        const char* name;
        const char* path;
    } steps[] = {{"monitor", "monitor"}, {"monitor", "monitor"}, {"app", "monitor,app"},
                 {"monitor", "monitor,app,monitor"}, {"monitor", "monitor,app,monitor"}};
    for (const auto& s : steps) {
        m.sys_path(s.name);
        EXPECT_EQ(m.meeting_sound_path, s.path);
    }
}

// Writes `seconds` one-second windows of a constant level (dB of full scale).
void seconds_at(track::Track& t, uint64_t& pos, int seconds, double db) {
    // -60 dB becomes an amplitude of 0.001. At a constant level the mean power matches it, so each
    // second of 50 blocks measures exactly db.
    float v = static_cast<float>(std::pow(10.0, db / 20.0));
    for (int s = 0; s < seconds; ++s)
        for (int b = 0; b < 50; ++b) {
            t.write_at(pos, block(v));
            pos += 960;
        }
}

// The expected values are the speech level, the quietest second and the number of speech seconds,
// with -120 for no value. Speech is judged against the quietest second: 14 dB above it is too
// little, 30 dB is enough. In the last case ten seconds count, and the 90th percentile falls on
// the single one at -10.
TEST(TrackLevels, SpeechLevelTable) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, double>> runs;  // (seconds, dB)
        track::Levels want;
    } cases[] = {
        {"no closed second", {}, {-120, -120, 0}},
        {"all at -60", {{5, -60}}, {-120, -60, 0}},
        {"quiet -60 and ten at -30", {{3, -60}, {10, -30}}, {-30, -60, 10}},
        {"14 dB above is not speech", {{3, -60}, {4, -46}}, {-120, -60, 0}},
        {"90th percentile", {{1, -70}, {9, -40}, {1, -10}}, {-10, -70, 10}},
    };
    for (const auto& c : cases) {
        track::Track t;
        // Carried across the runs, so that they follow one another without holes.
        uint64_t pos = 0;
        for (auto [n, db] : c.runs) seconds_at(t, pos, n, db);
        EXPECT_EQ(t.speech_level(), c.want) << c.name;
    }
}

TEST(TrackLevels, WindowWithManyZerosCountsButIsNotBinned) {
    track::Track t;
    // 48000 samples, 20 % of them exact zeros.
    std::vector<float> b(960, 0.1f);
    for (size_t i = 0; i < 192; ++i) b[i] = 0.0f;
    for (int i = 0; i < 50; ++i) t.write_at(960u * i, b);
    EXPECT_EQ(t.counted_seconds, 1u);
    EXPECT_EQ(t.sound_seconds, 1u);
    // Still infinite, so this second has not been taken as the quietest one.
    EXPECT_TRUE(std::isinf(t.quietest_second));
    for (auto v : t.histogram) EXPECT_EQ(v, 0u);
    EXPECT_GT(t.loudest_second, 0.0f);
    // An all-zero second is counted but has no sound.
    for (int i = 50; i < 100; ++i) t.write_at(960u * i, block(0.0f));
    EXPECT_EQ(t.counted_seconds, 2u);
    EXPECT_EQ(t.sound_seconds, 1u);
    // The silent second does not move the end of heard sound past the first second.
    EXPECT_EQ(t.heard_end, 48000u);
}

TEST(TrackWrite, HoleIsMissingAndOverlapOverwrites) {
    track::Track t;
    t.write_at(960, block(0.5f));
    EXPECT_EQ(t.first_position, 960u);
    EXPECT_EQ(t.shortfall.start, 960u) << "a hole at 0 is the start shortfall";
    t.write_at(4800, block(0.5f));
    EXPECT_EQ(t.shortfall.holes, 1u);
    // The first block ends at 1920, so the hole up to 4800 is 2880 frames.
    EXPECT_EQ(t.missing, 960u + 2880u);
    t.write_at(4800, block(0.1f, 10));
    EXPECT_FLOAT_EQ(t.at(4800), 0.1f);
    EXPECT_FLOAT_EQ(t.at(4810), 0.5f);
    EXPECT_FLOAT_EQ(t.at(3000), 0.0f);
    // Overwriting ten samples inside the block does not move the end: 4800 + 960.
    EXPECT_EQ(t.end, 5760u);
}

}  // namespace
