// Recordings that outlive device changes and sound-server faults, on the
// harness's real server (tests/harness/with-pulse, faults by pactl and
// tests/harness/pulse-ctl). Files are judged by decoding them with opusdec.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "capture/linux/capture.hpp"
#include "capture/session/watchdog.hpp"
#include "fixture.hpp"
#include "ogg_reader.hpp"
#include <test_support/sound_server.hpp>

namespace capture::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nupi_test::Child;
using nupi_test::sh;

// Frame index and seconds convert through this one rate, so it must match the --rate that decode()
// asks of opusdec; if the two differ, each time and frequency measured below is wrong.
constexpr double RATE = 48000.0;

std::string pulse_ctl() { return std::string(NUPI_HARNESS_DIR) + "/pulse-ctl"; }

// Interleaved stereo floats of a recording, as opusdec decodes it.
std::vector<float> decode(const fs::path& file, const fs::path& scratch) {
    const auto raw = scratch / "decoded.f32";
    auto r = fixture::run(fmt::format("opusdec --quiet --rate 48000 --float '{}' '{}'", file.string(), raw.string()), 120);
    // EXPECT, since ASSERT cannot be used in a function that returns a value. If nothing was
    // decoded the vector is empty, and the caller's length and tone checks fail as well.
    EXPECT_EQ(r.code, 0) << r.out;
    std::ifstream in(raw, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The division drops a trailing partial sample, so the copy, sized from v, never reads past
    // the bytes.
    std::vector<float> v(bytes.size() / sizeof(float));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

// Two floats make one frame: 1,440,000 floats are 720,000 frames, or 15 s.
double seconds_of(const std::vector<float>& stereo) { return static_cast<double>(stereo.size() / 2) / RATE; }

// Amplitude of a tone in one channel over [from, to) seconds (Goertzel).
double tone(const std::vector<float>& stereo, int channel, double from, double to, double hz) {
    // The end is clamped to the recording, so a window wholly past it gives 0.0 and fails a "tone
    // is present" check. From 1.0 to 4.5 s means frames 48,000 up to 216,000.
    const size_t a = static_cast<size_t>(from * RATE), b = std::min(static_cast<size_t>(to * RATE), stereo.size() / 2);
    if (b <= a) return 0.0;
    const double w = 2.0 * std::numbers::pi * hz / RATE, c = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = a; i < b; ++i) {
        // s1 and s2 carry the last two states of the resonator tuned to `hz`; the order of the two
        // shifts below matters, as s2 must take the old s1.
        const double s0 = stereo[2 * i + channel] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // Squared magnitude at `hz`. Rounding can push it just below zero, hence the max before the
    // root. A steady sine of amplitude A over N frames gives a magnitude near A*N/2, so 2/N turns
    // it back into A: a -12 dBFS tone reads about 0.25.
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(b - a);
}

// RMS of one channel over [from, to) seconds within a band around `hz`
// (a band-pass of Q 4, run in from half a second before to settle). Unlike a
// single-frequency amplitude, it holds through the phase jumps a loaded
// machine's late reads put into the recording; silence reads near zero.
double band_rms(const std::vector<float>& stereo, int channel, double from, double to, double hz) {
    const size_t frames = stereo.size() / 2;
    const size_t a = static_cast<size_t>(from * RATE), b = std::min(static_cast<size_t>(to * RATE), frames);
    if (b <= a) return 0.0;
    // Compared before subtracting, because size_t would wrap below zero. A window from 30 s starts
    // filtering at frame 1,416,000; one in the first half second starts at 0 and gets a shorter
    // run-in.
    const size_t warm = a > static_cast<size_t>(RATE / 2) ? a - static_cast<size_t>(RATE / 2) : 0;
    const double w0 = 2.0 * std::numbers::pi * hz / RATE, alpha = std::sin(w0) / (2.0 * 4.0);
    // Coefficients are already divided by a0, and b1 is zero, which is why the loop has no x1
    // term. The gain at `hz` is 1, so a tone there keeps its own RMS.
    const double a0 = 1.0 + alpha, b0 = alpha / a0, b2 = -alpha / a0, a1 = -2.0 * std::cos(w0) / a0,
                 a2 = (1.0 - alpha) / a0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0, e = 0;
    for (size_t i = warm; i < b; ++i) {
        const double x = stereo[2 * i + channel];
        const double y = b0 * x + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        // Run-in frames feed the filter but add nothing to the energy, which is averaged over b -
        // a frames only.
        if (i >= a) e += y * y;
    }
    return std::sqrt(e / static_cast<double>(b - a));
}

// Level of one channel over [from, to) seconds, dBFS.
double level_db(const std::vector<float>& stereo, int channel, double from, double to) {
    // No early return for an empty window: the energy stays 0 and the 1e-20 floor yields -200 dB
    // instead of minus infinity. A mean square of 0.01 gives -20 dB.
    const size_t a = static_cast<size_t>(from * RATE), b = std::min(static_cast<size_t>(to * RATE), stereo.size() / 2);
    double e = 0;
    for (size_t i = a; i < b; ++i) e += double(stereo[2 * i + channel]) * stereo[2 * i + channel];
    return 10.0 * std::log10(e / std::max<double>(1.0, static_cast<double>(b - a)) + 1e-20);
}

// Member order matters: dir is built from tmp, and session from dir and capturer. A test calls
// start() first, then until() to reach moments on the recording's clock, stops, and calls
// finish_log() before it reads log.
struct WatchedOnPulse : ::testing::Test {
    fixture::TempDir tmp;
    fs::path dir = tmp.path / "recordings";
    std::shared_ptr<linux::PulseCapturer> capturer = std::make_shared<linux::PulseCapturer>();
    std::shared_ptr<Session> session = std::make_shared<Session>(capture_state(), dir, capturer);
    // Guards told, which the watchdog's hook appends to while a test is waiting or reading.
    std::mutex told_mutex;
    std::vector<bool> told;
    std::unique_ptr<Watchdog> wd;
    // Time zero for until(); it is set by start(), so until() has no meaning before that.
    std::chrono::steady_clock::time_point t0;
    std::string log;
    // True while stderr is being captured; it makes finish_log() harmless to call twice.
    bool capturing = false;

    // A failed ASSERT here skips the test body, but TearDown still runs, so TearDown has to cope
    // with a null wd and no capture open.
    void SetUp() override {
        ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under with-pulse";
        Watchdog::Hooks hooks;
        // The hook holds `this`, so the watchdog must go before the fixture does; TearDown resets
        // it explicitly.
        hooks.tell_stuck = [this](bool stuck) -> std::expected<void, std::string> {
            std::lock_guard l(told_mutex);
            told.push_back(stuck);
            return {};
        };
        wd = std::make_unique<Watchdog>(session, std::move(hooks));
        // Set outside the fixture's own objects, so it would outlast the test if TearDown did not
        // clear it.
        linux::set_nudge([] { nudge(); });
        wd->start();
        ::testing::internal::CaptureStderr();
        capturing = true;
    }
    void TearDown() override {
        // Needed when a failed ASSERT left the test early: googletest aborts if a second stderr
        // capture starts while one is open.
        finish_log();
        linux::set_nudge({});
        // The watchdog goes before the fixture lets go of the session it was given.
        wd.reset();
        session.reset();
    }
    void finish_log() {
        if (!capturing) return;
        capturing = false;
        log = ::testing::internal::GetCapturedStderr();
        // What the engine said, for whoever reads a failure.
        std::fprintf(stderr, "%s", log.c_str());
    }
    // A tone file of `sec` seconds at `hz`.
    fs::path tone_file(double hz, double sec) {
        // Named by frequency alone, so a second file at the same pitch in one test replaces the
        // first, whatever its length.
        auto f = tmp.path / fmt::format("tone-{}.wav", hz);
        auto r = fixture::run(fmt::format("sox -q -n -r 48000 -c 1 '{}' synth {} sine {} gain -12", f.string(), sec, hz));
        EXPECT_EQ(r.code, 0) << r.out;
        return f;
    }
    // Plays to a named sink whatever the default output is. Callers keep the returned Child in a
    // local so that it lasts to the end of the test.
    std::unique_ptr<Child> play(const fs::path& file, const std::string& sink) {
        return std::make_unique<Child>(std::vector<std::string>{"paplay", "--device=" + sink, file.string()});
    }
    Json start(const std::string& payload) {
        // Two layers of result: an empty r means no such command was routed, an empty *r means the
        // command ran and failed.
        auto r = route(*session, "plugin:capture|start_capture", {{"payload", nlohmann::json::parse(payload)}});
        EXPECT_TRUE(r && *r) << (r && !*r ? r->error().text() : "not routed");
        // Taken after the command returns, so the time spent starting up is not counted in
        // until().
        t0 = std::chrono::steady_clock::now();
        return r && *r ? **r : Json();
    }
    // For commands that must succeed. A test that expects an error calls route() itself.
    Json call(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
        auto r = route(*session, fmt::format("plugin:capture|{}", name), args);
        EXPECT_TRUE(r && *r) << name << ": " << (r && !*r ? r->error().text() : "not routed");
        return r && *r ? **r : Json();
    }
    // Sleeps until `sec` after the start, looking at the status every half second.
    void until(double sec, const std::function<void(const Json&)>& each = {}) {
        // The deadline counts from t0, not from now, so slow steps in between do not add up: after
        // until(5) and a two-second pactl, until(15) still ends at 15 s. A time already past
        // returns at once.
        const auto end = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(sec));
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(500ms, end - std::chrono::steady_clock::now()));
            // The status is asked for only when a callback is given; otherwise this is a plain
            // wait.
            if (each) each(call("capture_status"));
        }
    }
};

TEST_F(WatchedOnPulse, RecordingFollowsTheDefaultOutput) {
    // The 60 s tones outlast the recording, so silence in a window cannot come from a player that
    // finished.
    auto low = play(tone_file(440, 60), "meeting");
    auto high = play(tone_file(880, 60), "second");
    std::this_thread::sleep_for(500ms);
    start(R"({"meetingId":"follow"})");
    until(5);
    // The echo turns the exit status into text that can be compared, here and in the later tests.
    ASSERT_EQ(sh("pactl set-default-sink second && echo ok"), "ok\n");
    until(15);
    const Json r = call("stop_capture");
    finish_log();
    const auto audio = decode(dir / "follow.ogg", tmp.path);
    const double len = seconds_of(audio);
    fmt::print("file {:.2f}s (decoded {:.2f}s), wall clock {:.2f}s, longest gap {:.2f}s\n",
               r["fileDurationSec"].get<double>(), len, r["wallClockSec"].get<double>(),
               r["longestGapSec"].get<double>());
    // The switch at 5 s may not cost recorded time.
    EXPECT_NEAR(len, 15.0, 0.3);
    // PulseAudio moves the 440 Hz player onto the new default too, as it
    // would move the user's call: what shows the switch is the 880 Hz that
    // only the second output plays, there in every second from 3 s after.
    EXPECT_GT(tone(audio, 1, 1.0, 4.5, 440), 0.05);
    // Channel 1 holds the output and channel 0 the microphone. A playing tone reads near 0.25, so
    // under 0.005 means the second output was not being recorded yet.
    EXPECT_LT(tone(audio, 1, 1.0, 4.5, 880), 0.005);
    // Whole seconds only: a file of 14.9 s is checked from 8 up to 14, and the partial last second
    // is left out.
    for (double sec = 8.0; sec + 1.0 <= len; sec += 1.0)
        EXPECT_GT(tone(audio, 1, sec, sec + 1.0, 880), 0.05) << sec;
    // A move made by the system counts as a device change; `switches` counts the user's own
    // choices, as the last test shows.
    EXPECT_EQ(r["deviceChanges"], 1);
    EXPECT_EQ(r["switches"], 0);
    EXPECT_NE(log.find("the devices moved: mic \"Fake microphone\" -> \"Fake microphone\", output \"Meeting\" -> "
                       "\"Second output\""),
              std::string::npos);
    (void)sh("pactl set-default-sink meeting");
}

TEST_F(WatchedOnPulse, MicrophoneUnpluggedAndPluggedBack) {
    auto speech = tmp.path / "speech.wav";
    ASSERT_EQ(fixture::run(fmt::format("espeak-ng -w '{}' 'the microphone is back and this meeting goes on, one two "
                                       "three four five six seven eight nine ten'",
                                       speech.string()))
                  .code,
              0);
    start(R"({"meetingId":"unplug"})");
    bool always = true;
    // Latches to false at the first status that is not recording; a missing field counts as not
    // recording.
    auto recording = [&](const Json& s) { always = always && s.value("recording", false); };
    until(5, recording);
    // Both microphones go, so the recording cannot simply carry on with the other one.
    ASSERT_EQ(sh(pulse_ctl() + " unplug fake_mic && " + pulse_ctl() + " unplug quiet_mic && echo ok", 20), "ok\n");
    until(12, recording);
    ASSERT_EQ(sh(pulse_ctl() + " replug fake_mic && echo ok", 20), "ok\n");
    until(16, recording);
    auto voice = play(speech, "mic_feed");
    until(25, recording);
    const Json r = call("stop_capture");
    finish_log();
    (void)sh(pulse_ctl() + " replug quiet_mic", 20);
    EXPECT_TRUE(always);
    const auto audio = decode(dir / "unplug.ogg", tmp.path);
    const double len = seconds_of(audio);
    fmt::print("file {:.2f}s, mic down {}s, half back: {}\n", len, r["micDownSec"].dump(), r["halfBack"].dump());
    // The time without a microphone stays in the file, so the two channels keep their place on the
    // clock.
    EXPECT_NEAR(len, 25.0, 0.3);
    // The speech is in the left channel, well above the fed noise floor.
    EXPECT_GT(level_db(audio, 0, 16.5, 19.5), -45.0);
    EXPECT_GE(r["halvesDied"].get<int>(), 1);
    EXPECT_GE(r["halvesBack"].get<int>(), 1);
    ASSERT_TRUE(r["micDownSec"].is_number());
    // Unplugged at 5 s and replugged at 12 s, so about 7 s plus the time to notice and reopen.
    EXPECT_GT(r["micDownSec"].get<double>(), 5.0);
    EXPECT_LT(r["micDownSec"].get<double>(), 12.0);
    EXPECT_TRUE(r["halfBack"].get<std::string>().starts_with("microphone down ")) << r["halfBack"];
    // Restart attempts made while no microphone was there leave their last error in the summary,
    // even though the half came back.
    EXPECT_NE(r["lastRestartError"], "");
}

TEST_F(WatchedOnPulse, SoundServerKilledAndRestarted) {
    start(R"({"meetingId":"restart"})");
    until(8);
    // On PipeWire the graph daemon goes down with its PulseAudio server.
    ASSERT_EQ(sh("kill -KILL $(cat \"$NUPI_PULSE_RUNTIME/server.pid\" 2>/dev/null || echo $NUPI_PULSE_PID) "
                 "${NUPI_PIPEWIRE_PID:-} && echo ok"),
              "ok\n");
    until(14);
    const std::string pid = sh(pulse_ctl() + " restart 2>/dev/null", 30);
    ASSERT_FALSE(pid.empty());
    until(25);
    // Started only now because players need a running server; those from before the kill would
    // have lost theirs.
    auto meeting = play(tone_file(440, 30), "meeting");
    auto mic = play(tone_file(660, 30), "mic_feed");
    until(40);
    const Json r = call("stop_capture");
    finish_log();
    const auto audio = decode(dir / "restart.ogg", tmp.path);
    const double len = seconds_of(audio);
    fmt::print("file {:.2f}s, wall {:.2f}s, gaps {}, longest {:.2f}s at {}, restarts {}, heard: {}\n", len,
               r["wallClockSec"].get<double>(), r["gaps"].dump(), r["longestGapSec"].get<double>(),
               r["gapsAt"].dump(), r["restarts"].dump(), r["stallHeard"].dump());
    // Sound on both halves after the restart, judged in the last nine
    // one-second windows by the level in the tone's band (the tones play at
    // -12 dBFS, an RMS near 0.18): at most one window may be quiet.
    auto quiet_in = [&](int channel, double hz) {
        std::vector<double> quiet;
        // Nine windows, leaving out the final second: a 31 s file is checked from 21 to 30 s. The
        // 1e-9 keeps rounding from dropping the ninth.
        for (double sec = len - 10; sec + 1.0 <= len - 1 + 1e-9; sec += 1.0)
            if (band_rms(audio, channel, sec, sec + 1.0, hz) < 0.05) quiet.push_back(sec);
        return quiet;
    };
    EXPECT_LE(quiet_in(0, 660).size(), 1u) << fmt::format("quiet windows from {}", quiet_in(0, 660));
    EXPECT_LE(quiet_in(1, 440).size(), 1u) << fmt::format("quiet windows from {}", quiet_in(1, 440));
    // The whole outage must count as one gap, not one per failed attempt.
    EXPECT_EQ(r["gaps"], 1);
    EXPECT_GT(r["longestGapSec"].get<double>(), 6.0);
    EXPECT_LT(r["longestGapSec"].get<double>(), 20.0);
    ASSERT_EQ(r["gapsAt"].size(), 1u);
    EXPECT_NEAR(r["gapsAt"][0][0].get<double>(), 8.0, 1.5);
    // The outage is left out of the file rather than filled with silence: 40 s of wall clock with
    // a 9 s gap leaves about 31 s of audio.
    EXPECT_NEAR(r["fileDurationSec"].get<double>() + r["longestGapSec"].get<double>(),
                r["wallClockSec"].get<double>(), 1.0);
    EXPECT_GE(r["restarts"].get<int>(), 1);
    EXPECT_GE(r["restartsRecovered"].get<int>(), 1);
    const std::string heard = r["stallHeard"];
    EXPECT_NE(heard.find(" — back "), std::string::npos) << heard;
    EXPECT_NE(heard.find("s after нупи went for it: "), std::string::npos) << heard;
    EXPECT_NE(heard.find("s tearing the dead capture down, "), std::string::npos) << heard;
}

TEST_F(WatchedOnPulse, FrozenServerIsToldStuckOnceAndThawedOnce) {
    start(R"({"meetingId":"frozen"})");
    until(3);
    const char* p = std::getenv("NUPI_PULSE_PID");
    ASSERT_NE(p, nullptr);
    {
        // Lives to the closing brace, so the server stays frozen from 3 s to 28 s. The lock below
        // is declared later and so is released first.
        nupi_test::Frozen frozen(static_cast<pid_t>(std::atoi(p)));
        until(28);
        std::lock_guard l(told_mutex);
        // Exactly one message in some 25 s: the stall is told once, not repeated at each check.
        EXPECT_EQ(told, std::vector<bool>{true});
    }
    EXPECT_TRUE(nupi_test::eventually(
        [&] {
            // Taken afresh on each try, so the hook can append between tries.
            std::lock_guard l(told_mutex);
            return told.size() >= 2;
        },
        40s));
    // until() wants seconds since t0, so "three more seconds" is the elapsed time plus 3. The wait
    // gives any surplus message time to show up before told is compared.
    until(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() + 3);
    const Json r = call("stop_capture");
    finish_log();
    std::lock_guard l(told_mutex);
    EXPECT_EQ(told, (std::vector<bool>{true, false}));
    EXPECT_GE(r["restartsRecovered"].get<int>(), 1);
}

TEST_F(WatchedOnPulse, ChosenMicrophoneIsRecordedFromTheRebuild) {
    ASSERT_FALSE(call("choose_device", {{"which", "mic"}, {"uid", "fake_mic"}}).get<bool>());  // nothing recording
    // A second microphone fed a 300 Hz tone.
    const std::string sink = sh("pactl load-module module-null-sink sink_name=mic2_feed rate=48000");
    // Remapped from the monitor of the sink just made, so the sink has to be loaded first; what is
    // played into mic2_feed then comes out of mic2.
    const std::string source =
        sh("pactl load-module module-remap-source source_name=mic2 master=mic2_feed.monitor channels=1 "
           "channel_map=mono master_channel_map=front-left rate=48000");
    ASSERT_FALSE(sink.empty());
    ASSERT_FALSE(source.empty());
    auto hum = play(tone_file(300, 40), "mic2_feed");
    start(R"({"meetingId":"chosen","micUid":"fake_mic"})");
    // An unknown kind must be routed and then refused, so this goes past call(), which would count
    // the error as a failure.
    auto bad = route(*session, "plugin:capture|choose_device", {{"which", "speaker"}, {"uid", "x"}});
    ASSERT_TRUE(bad && !*bad);
    EXPECT_EQ(bad->error().text(), "no such device to choose: speaker");
    until(3);
    // True although nothing changes; the count of one switch below shows that choosing the current
    // microphone is not counted.
    EXPECT_TRUE(call("choose_device", {{"which", "mic"}, {"uid", "fake_mic"}}).get<bool>());  // already in use
    until(5);
    EXPECT_TRUE(call("choose_device", {{"which", "mic"}, {"uid", "mic2"}}).get<bool>());
    until(12);
    const Json r = call("stop_capture");
    finish_log();
    (void)sh("pactl unload-module " + source + " ; pactl unload-module " + sink);
    const auto audio = decode(dir / "chosen.ogg", tmp.path);
    const double len = seconds_of(audio);
    EXPECT_LT(tone(audio, 0, 1.0, 4.5, 300), 0.005);
    // Starts 3 s after the choice, leaving time for the rebuild, and stops half a second short of
    // the end.
    EXPECT_GT(tone(audio, 0, 8.0, len - 0.5, 300), 0.05);
    EXPECT_EQ(r["switches"], 1);
    // A rebuild the user asked for is booked only as a switch, neither as a device change nor as a
    // restart after a fault.
    EXPECT_EQ(r["deviceChanges"], 0);
    EXPECT_EQ(r["restarts"], 0);
}

}  // namespace
}  // namespace capture::session
