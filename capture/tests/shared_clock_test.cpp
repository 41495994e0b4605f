/*
 * Drives the shared clock, the drift placer, the resampler and the sliding minimum with made-up
 * device streams, and checks the frame counts and times that come out. Stream tests feed blocks of
 * 960 frames, 20 ms at 48000 per second, through one Placer; their order matters, since a block is
 * judged against those before it. Times go in as hundred-nanosecond counts and come out as
 * seconds. The tests read the placer's public state, such as counting, mapping and the previous
 * placement, and look at its log text in one case table only.
 */
#include <algorithm>
#include <cmath>
#include <deque>
#include <gtest/gtest.h>

#include "capture/shared_clock.hpp"

namespace {

using namespace capture;
using shared_clock::drift::Placer;
// One second on the shared counter, in units of 100 ns; a 20 ms block is therefore 200'000.
constexpr uint64_t TICK = 10'000'000;

// Each value is computed from its index instead of by adding up, so rounding does not build up.
// Two ramps join without a break when the second starts at from + n * step; a step of 0 gives a
// constant block.
std::vector<float> ramp(size_t n, float from, float step = 0.001f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = from + step * static_cast<float>(i);
    return v;
}

uint64_t g_fake_nanos = 0;
uint64_t fake_nanos() { return g_fake_nanos; }

TEST(SharedClock, CounterStartsAtOneSecondAndCountsHundredNanoseconds) {
    g_fake_nanos = 5'000'000'000;
    shared_clock::set_source_for_testing(fake_nanos);
    EXPECT_EQ(shared_clock::counter_now(), TICK);
    g_fake_nanos += 20'000'000;  // 20 ms
    EXPECT_EQ(shared_clock::counter_now(), TICK + 200'000);
    // The source now reads 20 ms less than when it was installed. A plain unsigned difference
    // would wrap to a huge count here.
    g_fake_nanos -= 40'000'000;  // a source that steps back never goes below the origin
    EXPECT_EQ(shared_clock::counter_now(), TICK);
    // Without this the tests that follow in the same process would read a clock that stands still.
    shared_clock::set_source_for_testing(nullptr);
    uint64_t a = shared_clock::counter_now();
    EXPECT_GE(shared_clock::counter_now(), a);
}

TEST(DriftPlacer, SteadyStreamPassesThroughOnItsCount) {
    Placer p(48000, Placer::Mode::Clock);
    const uint64_t t0 = 12 * TICK + 12345;
    for (uint64_t k = 0; k < 200; ++k) {
        // Block k holds values from k to k + 0.959, so no two blocks share a value and a swapped
        // or repeated block fails the comparison.
        auto in = ramp(960, static_cast<float>(k));
        uint64_t start = t0 + k * 200'000 + (k % 3) * 3000;  // stamps jitter, the count does not
        auto placed = p.place_on(960 * k, in, true, 0.0, start, start + 200'000, start + 200'000);
        ASSERT_EQ(placed.samples, in) << k;
        // The first stamp is rounded to the nearest frame and later blocks are counted from there:
        // 120'012'345 ticks are 576059.256 frames, so block 0 sits at 576059 / 48000 s and each
        // block follows 0.02 s later.
        double want = 960.0 * k / 48000.0 + std::floor((t0 * 48000.0 + 5e6) / 1e7) / 48000.0;
        ASSERT_NEAR(placed.time, want, 1e-9) << k;
    }
    EXPECT_FALSE(p.correcting);
    EXPECT_FALSE(p.positions.counting);
    EXPECT_FALSE(p.resampler.mapping);
}

struct DriftRun {
    double first_correction_drift = 0;  // |D| at the check that started correcting
    double first_correction_at = -1;    // seconds into the stream
    double worst_after = 0;             // worst |D| from then on
    double final_drift = 0;
    double max_step_off = 0;  // largest |m * 48000 / N - 1|
};

// A stream whose device clock runs `fast` (0.001 = 0.1 %) against the shared clock.
DriftRun run_stream(double fast, double seconds) {
    Placer p(48000, Placer::Mode::Clock);
    DriftRun out;
    const uint64_t t0 = 3 * TICK;
    // A fast device delivers more blocks in the same time: 120 s at 0.001 give 6006 instead of
    // 6000.
    const uint64_t blocks = static_cast<uint64_t>(seconds * 50 * (1 + fast));
    std::vector<float> in(960, 0.1f);
    for (uint64_t k = 0; k < blocks; ++k) {
        // The block's first frame is frame 960k of a device making 48000(1+fast) per second.
        uint64_t start = t0 + static_cast<uint64_t>(std::llround(960.0 * k / (48000.0 * (1 + fast)) * 1e7));
        // Read before the call, because the block that starts the correction is recognised by the
        // flag changing during place_on.
        bool was = p.correcting;
        auto placed = p.place_on(960 * k, in, true, 0.0, start, start, start + 200'000);
        // Negative for a fast stream, whose counted time runs ahead of its stamps; the checks on
        // size therefore take the absolute value.
        double d = static_cast<double>(start) / 1e7 - placed.time;
        double at = static_cast<double>(start - t0) / 1e7;
        if (!was && p.correcting) {
            out.first_correction_drift = std::fabs(d);
            out.first_correction_at = at;
        } else if (was && at > out.first_correction_at + 1.0) {
            // The first second after the correction starts is left out: the drift is just past 50
            // ms then and needs a moment to fall below the limit tested.
            out.worst_after = std::max(out.worst_after, std::fabs(d));
        }
        // The stream rate N is 48000 here, so m * 48000 / N is m itself.
        if (p.resampler.mapping)
            out.max_step_off = std::max(out.max_step_off, std::fabs(p.resampler.mapping->m - 1.0));
        out.final_drift = d;
    }
    return out;
}

TEST(DriftPlacer, StreamRunningFastIsWorkedOff) {
    auto r = run_stream(0.001, 120);
    ASSERT_GE(r.first_correction_at, 0.0) << "correction started";
    EXPECT_GE(r.first_correction_drift, 0.05);
    EXPECT_LT(r.first_correction_drift, 0.052) << "at the first check past 50 ms";
    // At 0.1 % the drift grows by 1 ms per second and reaches 50 ms after about 50 s. The upper
    // bound of 52 ms above leaves two seconds of growth for the check to notice it.
    EXPECT_NEAR(r.first_correction_at, 50.0, 1.5);
    EXPECT_LE(r.worst_after, 0.05) << "stays within 50 ms once corrected";
    EXPECT_LT(std::fabs(r.final_drift), 0.02) << "worked off within about 20 s";
    EXPECT_LE(r.max_step_off, 0.01 + 1e-12);
}

TEST(DriftPlacer, CorrectionIsClampedToOnePercent) {
    auto r = run_stream(0.02, 60);
    ASSERT_GE(r.first_correction_at, 0.0);
    EXPECT_NEAR(r.max_step_off, 0.01, 1e-12) << "a 2 % stream gets exactly the 1 % limit";
    // With 1.02 going in and a step of 1.01, the output still runs about 0.99 % fast. Over the 57
    // s or so after the correction starts that adds more than half a second.
    EXPECT_GT(std::fabs(r.final_drift), 0.1) << "and keeps drifting by the rest";
}

// Eleven steady blocks bring the position to 9600, then one packet with a position from the table
// follows at the regular time. A believable move is at least the packet's 960 frames and not far
// beyond what the clock allows: 2960 frames pass, 48960 do not.
TEST(DriftPlacer, UnbelievablePositionsSwitchToCountingOnce) {
    struct Case {
        const char* name;
        uint64_t next_position;  // after a block of 960 at 9600
        uint64_t next_start_extra;
        bool counting;
    } cases[] = {
        {"steady", 10560, 0, false},
        {"skips ahead within the clock", 10560 + 2000, 0, false},
        {"goes back", 5000, 0, true},
        {"moves less than a block", 10000, 0, true},
        {"runs past the clock", 10560 + 48000, 0, true},
    };
    for (const auto& c : cases) {
        Placer p(48000, Placer::Mode::Clock);
        for (uint64_t k = 0; k <= 10; ++k) {
            uint64_t s = 2 * TICK + k * 200'000;
            p.place_on(960 * k, std::vector<float>(960, 0.0f), true, 0.0, s, s, s);
        }
        ::testing::internal::CaptureStderr();
        uint64_t s = 2 * TICK + 11 * 200'000 + c.next_start_extra;
        p.place_on(c.next_position, std::vector<float>(960, 0.0f), true, 0.0, s, s, s);
        EXPECT_EQ(p.positions.counting, c.counting) << c.name;
        // Position 0 goes back as well, yet the placer is already counting, so the captured text
        // must still hold a single line.
        if (c.counting) p.place_on(0, std::vector<float>(960, 0.0f), true, 0.0, s + 200'000, s, s);  // says nothing more
        std::string err = ::testing::internal::GetCapturedStderr();
        if (c.counting) {
            EXPECT_TRUE(err.starts_with("[nupi] the device position moved ")) << c.name << err;
            EXPECT_NE(err.find(" frames over a packet of 960; counting frames instead\n"), std::string::npos) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name;
        }
    }
}

// Once positions are no longer believed, only the stamp can reveal a gap. Lateness up to 0.2 s is
// ignored; at 0.25 s the stream jumps by the whole lateness, 0.25 * 48000 = 12000 frames, not just
// by the part above the limit.
TEST(DriftPlacer, ClockModeJumpTable) {
    struct Case {
        double late_s;
        uint64_t jump;
    } cases[] = {{0.15, 0}, {0.2, 0}, {0.25, 12000}, {0.5, 24000}};
    for (const auto& c : cases) {
        Placer p(48000, Placer::Mode::Clock);
        const uint64_t t0 = 2 * TICK;
        for (uint64_t k = 0; k < 10; ++k) {
            uint64_t s = t0 + k * 200'000;
            p.place_on(960 * k, std::vector<float>(960, 0.0f), true, 0.0, s, s, s);
        }
        ::testing::internal::CaptureStderr();
        // The position goes back (counting from now on) and the stamp is late.
        uint64_t s = t0 + 10 * 200'000 + static_cast<uint64_t>(c.late_s * 1e7);
        auto placed = p.place_on(10, std::vector<float>(960, 0.0f), true, 0.0, s, s, s);
        (void)::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(p.positions.counting);
        EXPECT_EQ(p.positions.previous->placed, 9600 + c.jump) << c.late_s;
        // Ten blocks fill 0.2 s, so a jump of 12000 frames puts the next one at 0.45 s.
        EXPECT_NEAR(placed.time - t0 / 1e7, 0.2 + c.jump / 48000.0, 1e-9) << c.late_s;
    }
}

// With arrival times only, a single late block proves nothing. The placer may jump only when it
// counts frames itself and even the smallest lateness of a full window is above 0.3 s. The test
// keeps its own copy of that window and compares the jump with it.
TEST(DriftPlacer, ArrivalModeJumpTable) {
    struct Case {
        const char* name;
        bool counting;
        double late_s;
        int jumps;
    } cases[] = {
        {"counting, 0.4 s late", true, 0.4, 1},
        {"counting, 0.25 s late", true, 0.25, 0},
        {"not counting, 0.4 s late", false, 0.4, 0},
    };
    for (const auto& c : cases) {
        Placer p(48000, Placer::Mode::Arrival);
        const uint64_t t0 = 2 * TICK;
        uint64_t pos = 0;
        int jumps = 0;
        std::deque<double> seen;  // lateness of the last 63 blocks (1.26 s)
        ::testing::internal::CaptureStderr();
        for (uint64_t k = 0; k < 300; ++k) {
            // From block 5 on, every block arrives late, by late_s to late_s + 40 ms.
            double late = k >= 5 ? c.late_s + 0.01 * static_cast<double>(k % 5) : 0.0;
            uint64_t end = t0 + (k + 1) * 200'000 + static_cast<uint64_t>(late * 1e7);
            if (c.counting && k == 3) pos = 0;  // an unbelievable position: counting from here
            // Where the block lands if nothing jumps: right behind the previous one. Step,
            // lateness and this value are taken before place_on, which moves all of them on.
            uint64_t before = p.positions.previous ? p.positions.previous->placed + 960 : 0;
            double step = p.resampler.mapping ? p.resampler.mapping->m : 1.0;
            if (p.base_anchor && (p.positions.counting || (c.counting && k == 3))) {
                // The shared-clock time of the next output frame, worked out from the anchor;
                // arrival minus one block length minus this time is the lateness.
                double u = (static_cast<double>(p.resampler.output_position) - p.base_anchor->q + p.base_anchor->b0) / 48000.0;
                seen.push_back(end / 1e7 - 0.02 - u);
                if (seen.size() > 63) seen.pop_front();
            }
            p.place_on(pos, std::vector<float>(960, 0.0f), false, 0.0, 0, end - 200'000, end);
            pos += 960;
            if (k > 0 && p.positions.previous->placed != before) {
                ++jumps;
                double least = *std::min_element(seen.begin(), seen.end());
                EXPECT_GT(least, 0.3) << c.name;
                // Lateness is in clock seconds but placement counts device frames, hence the
                // factor step. At step 1 a least lateness of 0.4 s is 19200 frames.
                EXPECT_EQ(p.positions.previous->placed - before, static_cast<uint64_t>(std::llround(least * step * 48000)))
                    << c.name << ": by the smallest lateness in the window";
                // Older values were measured against the placement before the jump and no longer
                // apply.
                seen.clear();
            }
        }
        (void)::testing::internal::GetCapturedStderr();
        EXPECT_EQ(p.positions.counting, c.counting) << c.name;
        EXPECT_EQ(jumps, c.jumps) << c.name;
    }
}

TEST(Resampler, BlockEdgeFrameWaitsForTheNextBlock) {
    resample::Resampler r(44100);
    auto a = ramp(441, 0.0f);
    auto b = ramp(441, 0.441f);
    auto [g1, o1] = r.feed(0, a);
    EXPECT_EQ(g1, 0u);
    // Output frame k reads input at k * 0.91875. Frame 478 falls at 439.16 and has both
    // neighbours; frame 479 falls at 440.08 and has to wait for the next block.
    EXPECT_EQ(o1.size(), 479u) << "frame 479 needs input 441";
    auto [g2, o2] = r.feed(441, b);
    EXPECT_EQ(g2, 479u);
    std::vector<float> all = o1;
    all.insert(all.end(), o2.begin(), o2.end());
    for (size_t k = 0; k < all.size(); ++k)
        ASSERT_NEAR(all[k], 0.001 * (k * 44100.0 / 48000.0), 1e-5) << "continuous ramp at " << k;
}

TEST(Resampler, GapStartsAtTheNextOutputFrameAfterSilence) {
    resample::Resampler r(44100);
    r.feed(0, ramp(441, 0.5f, 0.0f));
    auto [g, out] = r.feed(10000, ramp(441, 0.5f, 0.0f));
    // Rounded up: 10000 * 48000 / 44100 is 10884.35, so the first frame at or after the gap is
    // 10885.
    EXPECT_EQ(g, (10000ull * 48000 + 44099) / 44100);
    ASSERT_FALSE(out.empty());
    // The first output frame sits between the silent frame before 10000 and 10000 itself.
    double x = g * 44100.0 / 48000.0;
    // Frame 10885 lies at input 10000.59, between two frames of 0.5, so the check applies with
    // these numbers.
    if (x > 10000.0) {
        EXPECT_NEAR(out[0], 0.5f, 1e-6);
    }
    EXPECT_NEAR(out[1], 0.5f, 1e-6);
}

TEST(Resampler, MappingStepSetsTheOutputRate) {
    resample::Resampler r(48000);
    // A step above 1 walks through the input faster and so yields fewer frames: 96000 / 1.01 is
    // about 95050.
    r.mapping = resample::Mapping{0.0, 0.0, 1.01};
    size_t total = 0;
    for (uint64_t k = 0; k < 100; ++k) total += r.feed(960 * k, std::vector<float>(960, 0.2f)).second.size();
    EXPECT_NEAR(static_cast<double>(total), 96000 / 1.01, 2.0);
}

TEST(Least, KeepsAboutOneAndAQuarterSecondsAndAnswersTheSmallest) {
    shared_clock::drift::Least l;
    // 62 entries cover 1.24 s, which is still too short for an answer.
    for (int i = 0; i < 62; ++i) EXPECT_FALSE(l.push(0.5 + i * 0.001, 0.02)) << i;
    auto m = l.push(0.9, 0.02);  // 63 * 0.02 = 1.26
    ASSERT_TRUE(m);
    EXPECT_DOUBLE_EQ(*m, 0.5);
    // The NaN takes up its 20 ms like any value and pushes 0.5 out of the window, but must not
    // become the minimum itself.
    m = l.push(NAN, 0.02);
    ASSERT_TRUE(m);
    EXPECT_DOUBLE_EQ(*m, 0.501) << "the oldest left; NaN passed over";
    EXPECT_LE(l.entries.size(), 64u);
}

}  // namespace
