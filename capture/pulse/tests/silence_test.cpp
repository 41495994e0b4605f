// A meeting output that plays nothing for five minutes: the meeting-sound
// half must keep delivering and its blocks keep being placed, so that the
// file's right channel runs the whole span and nothing ends the half.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "capture/linux/capture.hpp"
#include "capture_fixture.hpp"
#include <test_support/sound_server.hpp>

using namespace capture;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Silence, FiveQuietMinutesKeepTheMeetingHalfPlacing) {
    nupi_test::Recording r("silence");
    ASSERT_TRUE(r.mixer);
    const auto t0 = Clock::now();
    auto s = linux::Capture::start(r.mixer, std::nullopt, true, true, std::nullopt, "meeting", {});
    ASSERT_TRUE(s) << s.error().message;
    ASSERT_TRUE(s->microphone && s->system);

    // Every ten seconds the meeting sound's track has grown by about as much.
    uint64_t last_end = 0;
    std::vector<double> short_steps;
    for (auto at = t0 + 10s; at <= t0 + 300s; at += 10s) {
        std::this_thread::sleep_until(at);
        ASSERT_FALSE(s->capture->died().sys) << s->capture->died().sys->text;
        uint64_t end = 0;
        {
            std::lock_guard lock(r.mixer->mutex);
            end = r.mixer->mixer.track_of(Half::MeetingSound).end;
        }
        const double step = static_cast<double>(end - last_end) / 48000.0;
        if (last_end != 0 && step < 9.0) short_steps.push_back(step);
        last_end = end;
    }
    s->capture->stop();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_TRUE(short_steps.empty()) << ::testing::PrintToString(short_steps);
    EXPECT_FALSE(s->capture->died().mic);
    EXPECT_FALSE(s->capture->died().sys);

    std::lock_guard lock(r.mixer->mutex);
    auto done = r.mixer->mixer.finish();
    ASSERT_TRUE(done) << done.error().message;
    std::fprintf(stderr, "on %s: file %.2fs of %.2fs, meeting sound %.2fs, microphone %.2fs, lost %.2fs\n",
                 test_support::sound::server().c_str(), done->file_seconds, wall, done->sys_seconds,
                 done->mic_seconds, done->lost_seconds);
    EXPECT_GT(done->sys_seconds, wall - 1.0);
    EXPECT_LT(done->lost_seconds, 0.5);
}
