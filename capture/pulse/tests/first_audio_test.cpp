// How soon a recording started on idle devices hears each half, and how much
// of the wall-clock span its file holds. Run on the harness's devices as the
// other tests see them, and with NUPI_PULSE_COLD=1 on devices nobody has
// kept awake, where a plain source of the server is measured beside the null
// sinks.
#include <gtest/gtest.h>

#include <cstdlib>

#include "capture/linux/capture.hpp"
#include "capture_fixture.hpp"
#include <test_support/sound_server.hpp>

using namespace capture;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace sound = test_support::sound;

namespace {

struct Measured {
    double opened = 0;                           // seconds the start took to open both halves
    std::optional<double> mic_first, sys_first;  // seconds after the start began
    double wall = 0, file = 0;
};

// Records `mic_uid` and the meeting output for `length`, watching for each
// half's first pushed audio every 2 ms.
Measured record(const std::string& name, const std::optional<std::string>& mic_uid, std::chrono::milliseconds length) {
    nupi_test::Recording r(name);
    Measured m;
    const auto t0 = Clock::now();
    auto s = linux::Capture::start(r.mixer, std::nullopt, true, true, mic_uid, "meeting", {});
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    if (!s) return m;
    EXPECT_TRUE(s->microphone && s->system);
    auto since = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    m.opened = since();
    while (Clock::now() < t0 + length) {
        {
            std::lock_guard lock(r.mixer->mutex);
            if (!m.mic_first && r.mixer->mixer.track_of(Half::Microphone).end > 0) m.mic_first = since();
            if (!m.sys_first && r.mixer->mixer.track_of(Half::MeetingSound).end > 0) m.sys_first = since();
        }
        std::this_thread::sleep_for(2ms);
    }
    s->capture->stop();
    m.wall = since();
    EXPECT_FALSE(s->capture->died().mic);
    EXPECT_FALSE(s->capture->died().sys);
    std::lock_guard lock(r.mixer->mutex);
    auto done = r.mixer->mixer.finish();
    EXPECT_TRUE(done) << (done ? "" : done.error().message);
    if (!done) return m;
    m.file = done->file_seconds;
    std::fprintf(stderr,
                 "%s on %s: opened after %.3fs; microphone first audio %.3fs, meeting sound %.3fs; file %.2fs of "
                 "%.2fs (microphone %.2fs, meeting sound %.2fs, lost %.2fs)\n",
                 name.c_str(), sound::server().c_str(), m.opened, m.mic_first.value_or(-1), m.sys_first.value_or(-1),
                 m.file,
                 m.wall, done->mic_seconds, done->sys_seconds, done->lost_seconds);
    return m;
}

bool cold() {
    const char* c = std::getenv("NUPI_PULSE_COLD");
    return c != nullptr && std::string(c) == "1";
}

constexpr double PROMPT = 0.3;  // a device that delivers "at once"

}  // namespace

// Devices as a user's desktop has them deliver within 0.3 s, and the file
// holds the recording's whole span.
TEST(FirstAudio, PlainDevicesDeliverAtOnceAndTheFileHoldsTheSpan) {
    std::this_thread::sleep_for(6s);  // long enough for PipeWire to suspend the idle nodes
    std::optional<std::string> mic;
    bool null_sink_prompt = true;
    std::string module;
    if (cold() && !sound::pipewire()) {
        // PulseAudio's idle null sink is slow by its own design (see
        // tests/harness/with-pulse); a plain source of the server stands in
        // for the microphone, and the null sink's lead is only measured.
        module = nupi_test::sh("pactl load-module module-sine-source source_name=plain_source rate=48000");
        ASSERT_NE(module.find_first_of("0123456789"), std::string::npos) << module;
        mic = "plain_source";
        null_sink_prompt = false;
        std::this_thread::sleep_for(1s);
    }
    auto m = record(cold() ? "cold" : "held", mic, 6s);
    if (!module.empty()) nupi_test::sh("pactl unload-module " + module);
    ASSERT_TRUE(m.mic_first && m.sys_first);
    // The device's part: from the open streams to their first audio (what
    // opening costs is the machine's load, not the device's).
    EXPECT_LT(*m.mic_first - m.opened, PROMPT);
    if (null_sink_prompt) {
        EXPECT_LT(*m.sys_first - m.opened, PROMPT);
        // The file runs from the first audio to the stop.
        EXPECT_GT(m.file, m.wall - std::max(*m.mic_first, *m.sys_first) - 0.1);
    }
    EXPECT_LT(m.file, m.wall + 0.1);
}
