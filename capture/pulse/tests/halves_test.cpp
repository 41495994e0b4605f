// The two capture halves against the harness's server: what opens, how a
// half dies (zeros, mute, stall, killed stream, moved stream, device
// change) and how fast stopping is when the server hangs.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "capture/linux/capture.hpp"
#include "capture/linux/health.hpp"
#include "capture_fixture.hpp"
#include <test_support/sound_server.hpp>

using namespace capture;
using namespace std::chrono_literals;
using nupi_test::Recording;
using nupi_test::Restore;
using Clock = std::chrono::steady_clock;
namespace sound = test_support::sound;

namespace {
std::expected<linux::Started, Error> start(Recording& r, bool mic, bool sys, std::optional<std::string> mic_uid = {},
                                           std::optional<std::string> output_uid = {},
                                           std::shared_ptr<linux_health::Notes> notes = {}) {
    return linux::Capture::start(r.mixer, std::nullopt, mic, sys, mic_uid, output_uid, std::move(notes));
}

uint64_t frames(Recording& r, Half h) {
    std::lock_guard lock(r.mixer->mutex);
    return r.mixer->mixer.track_of(h).end;
}
}  // namespace

TEST(Halves, OpenBothAndRecord) {
    Recording r("both");
    auto notes = std::make_shared<linux_health::Notes>();
    auto s = start(r, true, true, std::nullopt, std::nullopt, notes);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_TRUE(s->microphone);
    EXPECT_TRUE(s->system);
    EXPECT_EQ(s->devices.mic, "Fake microphone");
    EXPECT_EQ(s->devices.mic_uid, "fake_mic");
    EXPECT_EQ(s->devices.output, "Meeting");
    EXPECT_EQ(s->devices.output_uid, "meeting");
    EXPECT_FALSE(s->devices.mic_fell_back);
    ASSERT_TRUE(nupi_test::eventually([&] { return frames(r, Half::Microphone) >= 48000 && frames(r, Half::MeetingSound) >= 48000; }, 5s));
    {
        std::lock_guard lock(r.mixer->mutex);
        EXPECT_EQ(r.mixer->mixer.mic_rate, 48000u);
        EXPECT_EQ(r.mixer->mixer.meeting_sound_path, "linux-monitor");
    }
    {
        std::lock_guard lock(notes->mutex);
        EXPECT_EQ(notes->health.selected, "meeting");
        EXPECT_EQ(notes->health.choice, "default");
        EXPECT_NE(notes->health.line().find(R"("devices":["meeting")"), std::string::npos) << notes->health.line();
    }
    // On PulseAudio the output hold plays into the chosen output, and is not
    // a call; PipeWire's server is never held.
    const bool held = !sound::pipewire();
    EXPECT_EQ(nupi_test::sh("pactl list sink-inputs").find("holding the speakers ready") != std::string::npos, held);
    auto t0 = Clock::now();
    s->capture->stop();
    EXPECT_LT(Clock::now() - t0, 1s);
    auto after = frames(r, Half::Microphone);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(frames(r, Half::Microphone), after);  // nothing pushed after stop
    EXPECT_FALSE(s->capture->died().mic);
    EXPECT_FALSE(s->capture->died().sys);
    // The hold ends with the capture.
    EXPECT_TRUE(nupi_test::eventually(
        [] { return nupi_test::sh("pactl list sink-inputs").find("holding the speakers ready") == std::string::npos; }, 2s));
}

TEST(Halves, ExplicitAndFallBack) {
    Recording r("pick");
    auto s = start(r, true, true, "quiet_mic", "no_such_output");
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->devices.mic_uid, "quiet_mic");
    EXPECT_FALSE(s->devices.mic_fell_back);
    EXPECT_EQ(s->devices.output_uid, "meeting");
    EXPECT_TRUE(s->devices.output_fell_back);
}

TEST(Halves, SourceIdIsRefusedBeforeAnything) {
    Recording r("source");
    auto s = linux::Capture::start(r.mixer, "zoom", true, true, {}, {}, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), Error::unsupported("Nupi on Linux records the whole machine's sound, not one application (zoom)"));
    auto empty = linux::Capture::start(r.mixer, "", false, true, {}, {}, {});
    EXPECT_TRUE(empty) << empty.error().message;
}

TEST(Halves, NeitherHalfAsked) {
    Recording r("none");
    auto s = start(r, false, false);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), Error::state("nothing to record: both channels are off"));
}

// An unfed microphone sends exact zeros; it dies of them after 4 s, and a
// later half on the same microphone is not judged again.
TEST(Halves, UnfedMicrophoneDiesOfZeros) {
    Recording r("zeros");
    auto t0 = Clock::now();
    auto s = start(r, true, false, "quiet_mic");
    ASSERT_TRUE(s) << s.error().message;
    auto e = nupi_test::death(*s->capture, 0, 7s);
    ASSERT_TRUE(e);
    EXPECT_GE(Clock::now() - t0, 4s);
    EXPECT_EQ(e->text, "the microphone sent only exact zeroes for 4s and is not muted");
    EXPECT_TRUE(e->opened);
    EXPECT_EQ(e->cause, 2);
    {
        std::lock_guard lock(r.mixer->mutex);
        EXPECT_EQ(r.mixer->mixer.died_of_zeros, (std::vector<std::string>{"quiet_mic"}));
    }
    s->capture->stop();
    auto again = start(r, true, false, "quiet_mic");
    ASSERT_TRUE(again);
    std::this_thread::sleep_for(5s);
    EXPECT_FALSE(again->capture->died().mic);
}

TEST(Halves, MutedMicrophoneGivesTheMutedVerdict) {
    Restore mute("pactl set-source-mute fake_mic 1", "pactl set-source-mute fake_mic 0");
    Recording r("muted");
    auto s = start(r, true, false);
    ASSERT_TRUE(s) << s.error().message;
    auto e = nupi_test::death(*s->capture, 0, 7s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text, "permission denied: linux-mic-muted \u2014 the microphone is muted in the sound settings.");
    EXPECT_EQ(e->cause, 1);
}

TEST(Halves, FedMicrophoneKeepsRecording) {
    Recording r("fed");
    auto s = start(r, true, false);
    ASSERT_TRUE(s);
    std::this_thread::sleep_for(5s);
    EXPECT_FALSE(s->capture->died().mic);
}

// A suspended output feeds its monitor nothing: the watch marks the half
// stuck after 4 s although its thread stays blocked in the read. (On
// PipeWire the whole graph is frozen instead; its PulseAudio side then also
// answers the watch's questions only at their deadline, so the watch looks
// less often and may name a second or two more.)
TEST(Halves, SuspendedOutputIsAStuckDeath) {
    Recording r("stuck");
    auto s = start(r, false, true);
    ASSERT_TRUE(s) << s.error().message;
    ASSERT_TRUE(nupi_test::eventually([&] { return frames(r, Half::MeetingSound) > 0; }, 3s));
    const auto within = sound::pipewire() ? 8s : 6s;
    std::optional<session::Ending> e;
    {
        sound::Stall stall("meeting");
        ASSERT_TRUE(stall.ok());
        auto t0 = Clock::now();
        e = nupi_test::death(*s->capture, 1, within);
        if (e) {
            EXPECT_GE(Clock::now() - t0, 3900ms);
        }
        std::this_thread::sleep_until(t0 + within);
    }
    ASSERT_TRUE(e);
    auto stuck_for = [](int sec) {
        return fmt::format(
            "this half has handed over nothing for {}s since it began opening or last read; the sound server "
            "stopped feeding it",
            sec);
    };
    // 4 s, or a second more when the watch's own look at the server was slow.
    const std::string stuck = e->text;
    EXPECT_TRUE(stuck == stuck_for(4) || stuck == stuck_for(5) || (sound::pipewire() && stuck == stuck_for(6)))
        << stuck;
    EXPECT_TRUE(e->opened);
    EXPECT_EQ(e->cause, 2);
    // A later read failure is written but the first death stays.
    auto idx = nupi_test::own_stream("meeting sound");
    ASSERT_TRUE(idx);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(sound::kill_source_output(*idx));
    std::this_thread::sleep_for(300ms);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("the meeting's sound stopped delivering mid-meeting: this half's audio stopped arriving"),
              std::string::npos)
        << err;
    EXPECT_EQ(s->capture->died().sys->text, stuck);
}

// A half that has not answered within 2.5 s counts as opening; it opens
// later, and a stop before it opened does not wait for it.
TEST(Halves, SlowHalfCountsAsOpening) {
    Recording r("slow");
    linux::testing::set_open_delay(3s);
    testing::internal::CaptureStderr();
    auto t0 = Clock::now();
    auto s = start(r, true, false);
    auto took = Clock::now() - t0;
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_GE(took, 2400ms);
    EXPECT_LT(took, 2900ms);
    EXPECT_TRUE(s->microphone);
    EXPECT_EQ(s->devices.mic_uid, "");  // not known yet
    EXPECT_NE(err.find("[nupi] the microphone has not answered yet; counting it as opening"), std::string::npos) << err;
    EXPECT_TRUE(nupi_test::eventually([&] { return frames(r, Half::Microphone) > 0; }, 3s));
    linux::testing::set_open_delay(0ms);
    s->capture->stop();

    Recording r2("slow2");
    linux::testing::set_open_delay(3s);
    auto s2 = start(r2, false, true);
    ASSERT_TRUE(s2);
    testing::internal::CaptureStderr();
    t0 = Clock::now();
    s2->capture->stop();
    EXPECT_LT(Clock::now() - t0, 100ms);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("a capture half never came up; not waiting for it"),
              std::string::npos);
    linux::testing::set_open_delay(0ms);
    s2->capture.reset();
    std::this_thread::sleep_for(1s);  // the detached half wakes, sees the stop and ends
    EXPECT_EQ(frames(r2, Half::MeetingSound), 0u);
}

TEST(Halves, KilledStreamDiesMidMeeting) {
    static std::atomic<int> nudged{0};
    nudged = 0;
    linux::set_nudge([] { ++nudged; });
    Recording r("killed");
    auto s = start(r, true, true);
    ASSERT_TRUE(s);
    std::optional<uint32_t> idx;
    ASSERT_TRUE(nupi_test::eventually([&] { return (idx = nupi_test::own_stream("microphone")).has_value(); }, 2s));
    ASSERT_TRUE(sound::kill_source_output(*idx));
    auto e = nupi_test::death(*s->capture, 0, 2s);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->text.starts_with("this half's audio stopped arriving: ")) << e->text;
    EXPECT_TRUE(e->opened);
    EXPECT_FALSE(s->capture->died().sys);
    EXPECT_TRUE(nupi_test::eventually([&] { return nudged.load() == 1; }, 1s));  // the watchdog is woken once
    linux::set_nudge(nullptr);
}

// A stream the server moved to another source is a device change.
TEST(Halves, MovedStreamIsADeviceChange) {
    if (sound::pipewire())
        GTEST_SKIP() << "WirePlumber keeps a stream opened on a named source there: pactl's move does not stay";
    Recording r("moved");
    auto s = start(r, true, false, "fake_mic");
    ASSERT_TRUE(s);
    std::optional<uint32_t> idx;
    ASSERT_TRUE(nupi_test::eventually([&] { return (idx = nupi_test::own_stream("microphone")).has_value(); }, 2s));
    nupi_test::sh("pactl move-source-output " + std::to_string(*idx) + " quiet_mic");
    auto e = nupi_test::death(*s->capture, 0, 2500ms);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text, "the default device changed; reopening on the new one");
}

TEST(Halves, DefaultOutputSwitchedReopensWithin1500ms) {
    Recording r("switch");
    auto s = start(r, false, true);
    ASSERT_TRUE(s);
    std::this_thread::sleep_for(200ms);
    Restore sw("pactl set-default-sink second", "pactl set-default-sink meeting");
    auto t0 = Clock::now();
    auto e = nupi_test::death(*s->capture, 1, 3s);
    ASSERT_TRUE(e);
    EXPECT_LT(Clock::now() - t0, 1500ms);
    EXPECT_EQ(e->text, "the default device changed; reopening on the new one");
}

// An explicit output is not followed to the new default. WirePlumber,
// though, moves a stream on the old default output to the new one even when
// it was opened by name; the half then ends as a moved stream, so that the
// rebuild opens the chosen output again.
TEST(Halves, ExplicitDeviceIsNotReopened) {
    Recording r("explicit");
    auto s = start(r, false, true, std::nullopt, "meeting");
    ASSERT_TRUE(s);
    Restore sw("pactl set-default-sink second", "pactl set-default-sink meeting");
    std::this_thread::sleep_for(2500ms);
    if (sound::pipewire()) {
        auto e = s->capture->died().sys;
        ASSERT_TRUE(e);
        EXPECT_EQ(e->text, "the default device changed; reopening on the new one");
    } else {
        EXPECT_FALSE(s->capture->died().sys);
    }
}

TEST(Probes, CouldOpenNowAndHearNow) {
    EXPECT_TRUE(linux::could_open_now(true, std::nullopt));
    EXPECT_TRUE(linux::could_open_now(false, "second"));
    {
        Restore mute("pactl set-source-mute fake_mic 1", "pactl set-source-mute fake_mic 0");
        EXPECT_FALSE(linux::could_open_now(true, "fake_mic"));
    }
    EXPECT_FALSE(linux::hear_now(std::nullopt).heard);
    EXPECT_FALSE(linux::hear_now("meeting").heard);
    nupi_test::Child phone({"pacat", "--device=meeting", "/dev/zero"},
                           {{"PULSE_PROP", "application.process.id=1 media.role=phone"}});
    EXPECT_TRUE(nupi_test::eventually([] { return linux::hear_now("meeting").heard; }, 2s));
}

// A frozen server: starting answers at the session deadline, and stopping
// a running capture returns within 2 s, leaving the stuck threads behind.
TEST(Halves, FrozenServer) {
    auto pid = nupi_test::server_pid();
    ASSERT_TRUE(pid);
    Recording r("frozen");
    {
        nupi_test::Frozen frozen(*pid);
        auto t0 = Clock::now();
        auto s = start(r, true, true);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), Error::capture("the sound server did not answer; is PulseAudio or PipeWire running?"));
        EXPECT_LT(Clock::now() - t0, 2s);
    }
    auto s = start(r, true, true);
    ASSERT_TRUE(s);
    std::this_thread::sleep_for(300ms);
    {
        nupi_test::Frozen frozen(*pid);
        std::this_thread::sleep_for(100ms);
        auto t0 = Clock::now();
        s->capture->stop();
        EXPECT_LT(Clock::now() - t0, 2100ms);
        s->capture.reset();
    }
}

// The session's view: one set of health notes per recording, read back as
// the report's outputs line.
TEST(Capturer, HealthLinePerRecording) {
    Recording r("capturer");
    auto capturer = std::make_shared<linux::PulseCapturer>();
    session::Want want;
    auto opened = capturer->start(r.mixer, want);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(opened->mic && opened->sys);
    EXPECT_EQ(capturer->notes_of(r.mixer), capturer->notes_of(r.mixer));
    std::string line;
    {
        std::lock_guard lock(r.mixer->mutex);
        line = capturer->health_line(r.mixer->mixer);
        capturer->keep_warning(r.mixer->mixer);
    }
    EXPECT_TRUE(line.starts_with(R"({"linuxAudio":{"devices":["meeting"],)")) << line;
    EXPECT_NE(line.find(R"("warning":null)"), std::string::npos);
    {
        std::lock_guard lock(r.mixer->mutex);
        EXPECT_EQ(capturer->health_line(r.mixer->mixer).find(R"("warning":null)"), std::string::npos);
    }
    opened->halves->stop();
    Recording other("capturer2");
    std::lock_guard lock(other.mixer->mutex);
    EXPECT_EQ(capturer->health_line(other.mixer->mixer), "");
    EXPECT_NE(capturer->os().find(sound::pipewire() ? "PipeWire" : "pulseaudio"), std::string::npos) << capturer->os();
}
