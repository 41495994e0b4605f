/*
 * Tests the live copy of the mix, which travels from the mixer through a bounded channel to a
 * reader. The fixture attaches a channel, pushes 960-frame blocks (20 ms at 48 kHz) and drains the
 * 320-sample frames that come out. The tests pin the delay, the level, the drop count, the start
 * position and the rest sent at stop. Two more tests use the channel without a mixer.
 */
#include <gtest/gtest.h>
#include <thread>

#include "capture/mixer.hpp"
#include "ogg_reader.hpp"

namespace {

using namespace capture;
using capture::fixture::TempDir;

std::vector<float> block(float v, size_t n = 960) { return std::vector<float>(n, v); }

struct LiveCopyTest : ::testing::Test {
    // Declared before the mixer because the recording's path is built from it; it is also
    // destroyed after the mixer.
    TempDir tmp;
    Mixer m = std::move(*Mixer::create(tmp.path / "rec.ogg"));
    std::optional<live_copy::Reader> reader;

    void attach() {
        auto [s, r] = live_copy::channel();
        m.set_live_copy(std::move(s));
        reader.emplace(std::move(r));
    }
    std::vector<live_copy::Frame> drain() {
        std::vector<live_copy::Frame> out;
        while (auto f = reader->try_recv()) out.push_back(*f);
        return out;
    }
};

TEST_F(LiveCopyTest, OnlyMicrophoneRunsFortyMillisecondsBehindAtHalfLevel) {
    attach();
    for (int i = 0; i < 100; ++i) {
        m.push(Half::Microphone, block(0.5f), 10.0 + i * 0.02);
        // Two blocks are held back: after the third push the end is 2880, so 960 frames have been
        // copied.
        uint64_t lead = m.mic.end > 1920 ? m.mic.end - 1920 : 0;
        ASSERT_EQ(m.live->read_position, lead / 960 * 960) << i;
    }
    auto frames = drain();
    ASSERT_EQ(frames.size(), 98u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_DOUBLE_EQ(frames[i].at, i * 0.02);
        // The silent meeting half still counts in the mix, so 0.5 becomes 0.25.
        for (auto s : frames[i].samples) ASSERT_EQ(s, static_cast<int16_t>(0.25f * 32767.0f));
    }
    EXPECT_EQ(reader->dropped(), 0u);
}

TEST_F(LiveCopyTest, FullChannelDropsNewFramesAndCountsEach) {
    attach();
    for (int i = 0; i < 400; ++i) m.push(Half::Microphone, block(0.1f), i * 0.02);
    // 398 frames produced, 250 fit.
    EXPECT_EQ(reader->dropped(), 398u - 250u);
    auto frames = drain();
    ASSERT_EQ(frames.size(), 250u);
    EXPECT_DOUBLE_EQ(frames.front().at, 0.0) << "frames already queued stay";
    EXPECT_DOUBLE_EQ(frames.back().at, 249 * 0.02);
    // The drain made room, so this push gets through and the count stays at 148.
    m.push(Half::Microphone, block(0.1f), 400 * 0.02);
    ASSERT_EQ(drain().size(), 1u);
    EXPECT_EQ(reader->dropped(), 148u);
}

TEST_F(LiveCopyTest, LateFeedStartsAtTheEncodedPosition) {
    for (int i = 0; i < 1000; ++i) {
        m.push(Half::Microphone, block(0.1f), i * 0.02);
        m.push(Half::MeetingSound, block(0.1f), i * 0.02);
    }
    // Read before the next pushes move it on. At 960000 frames per half, with the encoder 9600
    // behind, it is 950400, or 19.8 s.
    uint64_t encoded = m.encoded;
    ASSERT_GT(encoded, 0u);
    attach();
    m.push(Half::Microphone, block(0.1f), 1000 * 0.02);
    m.push(Half::MeetingSound, block(0.1f), 1000 * 0.02);
    auto frames = drain();
    ASSERT_FALSE(frames.empty());
    EXPECT_GE(frames.front().at, static_cast<double>(encoded) / 48000.0);
}

TEST_F(LiveCopyTest, FullScaleSquareWaveNeverGivesMinus32768) {
    attach();
    std::vector<float> sq(960);
    // The level flips every three input frames, and three input frames make one output sample.
    // Output samples therefore alternate between the two levels without a mixed one between them.
    for (size_t i = 0; i < sq.size(); ++i) sq[i] = (i / 3) % 2 ? -1.5f : 1.0f;  // clamped below
    for (int i = 0; i < 10; ++i) {
        m.push(Half::Microphone, sq, i * 0.02);
        m.push(Half::MeetingSound, sq, i * 0.02);
    }
    auto frames = drain();
    ASSERT_FALSE(frames.empty());
    for (const auto& f : frames)
        for (size_t k = 0; k < f.samples.size(); ++k) ASSERT_EQ(f.samples[k], k % 2 ? -32767 : 32767);
}

TEST_F(LiveCopyTest, StopSendsThePaddedRest) {
    attach();
    for (int i = 0; i < 10; ++i) m.push(Half::Microphone, block(0.6f), i * 0.02);
    m.push(Half::Microphone, block(0.6f, 500), 10 * 0.02);
    // Copied up to 9600 + 500 - 1920, rounded down to whole frames.
    uint64_t copied = m.live->read_position;
    // 9600 + 500 - 1920 is 8180, which holds eight whole blocks, or 7680 frames.
    ASSERT_EQ(copied, 7680u);
    // Empties the channel so that the next drain holds just what the stop sends.
    drain();
    ASSERT_TRUE(m.finish());
    auto frames = drain();
    // 10100 - 7680 = 2420 frames: two whole frames and one of 500 then silence.
    ASSERT_EQ(frames.size(), 3u);
    const auto& last = frames.back();
    EXPECT_DOUBLE_EQ(last.at, 9600 / 48000.0);
    int16_t half = static_cast<int16_t>(0.3f * 32767.0f);
    for (size_t k = 0; k < 320; ++k) {
        // 500 frames of audio cover samples 0..165 (the 167th mixes 2 + 1 silent).
        if (k < 166) {
            ASSERT_EQ(last.samples[k], half) << k;
        }
        if (k > 166) {
            ASSERT_EQ(last.samples[k], 0) << k;
        }
    }
    m.set_live_copy(std::nullopt);
    EXPECT_TRUE(reader->closed());
}

TEST_F(LiveCopyTest, NewAttachmentClosesTheOldChannel) {
    attach();
    // Keeps the first reader alive, so its closed state comes from the second attachment and not
    // from its own destruction.
    auto old = std::move(*reader);
    attach();
    EXPECT_TRUE(old.closed());
    for (int i = 0; i < 5; ++i) m.push(Half::Microphone, block(0.1f), i * 0.02);
    EXPECT_FALSE(drain().empty());
}

TEST(LiveCopyChannel, ReaderGoneDropsWithoutCounting) {
    auto [s, r] = live_copy::channel();
    {
        auto gone = std::move(r);
    }
    // A vanished reader is reported as Closed, apart from the count of frames lost to a full
    // channel.
    EXPECT_EQ(s.try_send({}), live_copy::Sender::Sent::Closed);
    EXPECT_EQ(s.dropped(), 0u);
}

TEST(LiveCopyChannel, WaitingReaderWakesOnFrameAndOnClose) {
    auto [s, r] = live_copy::channel();
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        live_copy::Frame f;
        f.at = 1.5;
        s.try_send(f);
    });
    // The frame comes after about 20 ms; five seconds is just the upper bound if the wake-up
    // fails.
    auto got = r.recv_for(std::chrono::seconds(5));
    t.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->at, 1.5);
    { auto gone = std::move(s); }
    EXPECT_FALSE(r.recv_for(std::chrono::seconds(5)));
    EXPECT_TRUE(r.closed());
}

}  // namespace
