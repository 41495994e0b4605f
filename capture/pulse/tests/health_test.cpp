// Opening outcomes, health readings and the report's outputs line, and the
// small fold and hold rules of the capture halves.
#include <gtest/gtest.h>

#include "capture/linux/capture.hpp"
#include "capture/linux/health.hpp"

using namespace capture;
using answered::NotAsked;
using answered::Picked;
using answered::Refused;
using answered::StillOpening;

// Two halves go in and one answer comes out: it is an error only when neither half is recording or
// still opening. A half that was not asked for adds no error of its own, so a lone refusal is
// passed on unchanged.
TEST(Outcome, NothingRecording) {
    auto none = answered::outcome(NotAsked{}, NotAsked{});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), Error::state("nothing to record: both channels are off"));
    Refused mic{Error::denied("linux-no-mic \u2014 Nupi finds no microphone on this computer."), 0};
    Refused sys{Error::capture("no sound output on this machine"), 0};
    EXPECT_EQ(answered::outcome(mic, sys).error(), mic.error);  // the microphone's error first
    EXPECT_EQ(answered::outcome(NotAsked{}, sys).error(), sys.error);
}

TEST(Outcome, DevicesPerHalf) {
    Refused sys{Error::capture("no sound output on this machine"), 0};
    // The trailing 1 comes back as mic_fell_back. The refused output does not fail the start,
    // because one working half is enough; its error travels in the devices instead.
    auto got = answered::outcome(Picked{"Fake microphone", "fake_mic", 1}, sys);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->microphone);
    EXPECT_FALSE(got->system);
    EXPECT_EQ(got->devices.mic, "Fake microphone");
    EXPECT_EQ(got->devices.mic_uid, "fake_mic");
    EXPECT_TRUE(got->devices.mic_fell_back);
    EXPECT_EQ(got->devices.output_error, "no sound output on this machine");
    // The number inside Refused decides this: 0 gives NoDevice here, and 1 gives Denied for the
    // muted microphone below.
    EXPECT_EQ(got->devices.output_missing, session::Missing::NoDevice);

    Refused denied{Error::denied("linux-mic-muted \u2014 the microphone is muted in the sound settings."), 1};
    auto opening = answered::outcome(denied, StillOpening{});
    ASSERT_TRUE(opening);
    EXPECT_TRUE(opening->system);  // still opening counts as recording
    EXPECT_EQ(opening->devices.output, "");
    // Error::denied puts "permission denied: " in front of the text it was given, while the
    // capture error above is carried over bare.
    EXPECT_EQ(opening->devices.mic_error,
              "permission denied: linux-mic-muted \u2014 the microphone is muted in the sound settings.");
    EXPECT_EQ(opening->devices.mic_missing, session::Missing::Denied);
}

namespace {
// The state has 20 characters and the health line keeps 16 of them, so it must come out as
// "RunningAndMoreTh".
std::vector<linux_way::Monitor> monitors() { return {{"meeting.monitor", 0, "RunningAndMoreThan16", true}}; }
}  // namespace

TEST(Health, ReadingsAndLine) {
    linux_health::Health h;
    EXPECT_EQ(h.line(), "");
    h.selected = "meeting";
    h.choice = "call";
    // The first note fills both open and last; later ones replace only last. Seconds lose their
    // fraction and do not go below zero, so 12.9 reads 12 and -1.0 reads 0.
    h.note("second", std::vector<std::pair<std::string, bool>>{{"meeting", true}}, monitors(), 12.9);
    h.note(std::nullopt, std::nullopt, {}, -1.0);
    ASSERT_TRUE(h.open && h.last);
    EXPECT_EQ(h.open->sec, 12u);
    EXPECT_EQ(h.last->sec, 0u);
    // Devices are written once, and readings refer to them by index: "meeting" is 0 and "second"
    // is 1, so the call [0,true] is on the meeting output. What a reading could not learn is null.
    EXPECT_EQ(h.line(),
              R"({"linuxAudio":{"devices":["meeting","second"],)"
              R"("last":{"calls":null,"choice":"call","default":null,"monitor":null,"omitted":0,"sec":0,"selected":0},)"
              R"("open":{"calls":[[0,true]],"choice":"call","default":1,"monitor":[true,"RunningAndMoreTh"],)"
              R"("omitted":0,"sec":12,"selected":0},"warning":null}})");
    // Copies the last reading, the one with 0 seconds. The newer one with 3 must not replace it.
    h.keep_warning();
    h.note("x", std::nullopt, {}, 3);
    h.keep_warning();  // kept once
    EXPECT_EQ(h.warning->sec, 0u);
}

TEST(Health, FifthNameHasNoIndexAndCallsAreCut) {
    linux_health::Health h;
    std::vector<std::pair<std::string, bool>> calls;
    for (const char* n : {"a", "b", "c", "d", "e", "f"}) calls.emplace_back(n, false);
    // Six calls come in: four are kept and the other two are counted in omitted. The name table is
    // full after the same four.
    h.note(std::nullopt, calls, {}, 1);
    ASSERT_TRUE(h.last->calls);
    ASSERT_EQ(h.last->calls->size(), 4u);
    EXPECT_EQ(h.last->omitted, 2u);
    EXPECT_EQ(h.names, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(h.index("e"), std::nullopt);
    EXPECT_EQ(h.index("c"), 2);
    h.note("e", std::nullopt, {}, 1);
    // A default output that finds no room in the table reads the same as an unknown one.
    EXPECT_EQ(h.last->default_output, std::nullopt);
}

// Up to 80 bytes without control characters pass unchanged. Anything else has its control
// characters replaced by "?", is cut to at most 64 bytes, and gets "~" and 16 hex digits hashed
// from the original bytes, so names that look alike afterwards stay apart.
TEST(Health, ShownNames) {
    const std::string plain80(80, 'x');
    EXPECT_EQ(linux_health::shown(plain80), plain80);
    // FNV-1a 64 of "a\tb" over the original bytes.
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : std::string("a\tb")) h = (h ^ c) * 0x100000001b3ULL;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    EXPECT_EQ(linux_health::shown("a\tb"), std::string("a?b~") + hex);
    auto long_name = linux_health::shown(std::string(81, 'y'));
    EXPECT_EQ(long_name.substr(0, 65), std::string(64, 'y') + "~");
    EXPECT_EQ(long_name.size(), 64u + 1 + 16);
    // A C1 control character counts, and a cut never splits a character.
    auto c1 = linux_health::shown("ab\xc2\x85");
    // The two bytes of the control character become a single "?".
    EXPECT_EQ(c1.substr(0, 4), "ab?~");
    std::string wide;
    for (int i = 0; i < 30; ++i) wide += "\xc3\xa9";  // 60 bytes of two-byte letters
    wide += "\x01";
    for (int i = 0; i < 30; ++i) wide += "\xc3\xa9";
    auto cut = linux_health::shown(wide);
    // 60 bytes of letters, 1 for "?" and 2 for the next letter make 63; one more letter would need
    // 65, over the limit of 64.
    EXPECT_EQ(cut.substr(0, cut.find('~')).size(), 63u);  // 30 letters, "?", 1 letter
}

TEST(Fold, MicrophoneAndMonitorBothAverage) {
    struct Case {
        const char* what;
        bool average;
        std::vector<float> samples;
        size_t channels;
        std::vector<float> want;
    };
    // Samples are interleaved, one per channel in each frame: 1, 2, 3, 6 over four channels gives
    // 12 / 4 = 3.
    const Case cases[] = {
        {"stereo, equal channels, mean keeps the level", true, {0.5f, 0.5f, -0.25f, -0.25f}, 2, {0.5f, -0.25f}},
        {"four channels averaged", true, {1, 2, 3, 6, 0, 0, 0, 4}, 4, {3.0f, 1.0f}},
        {"summed when asked", false, {0.5f, 0.5f}, 2, {1.0f}},
        {"mono unchanged", true, {0.1f, 0.2f}, 1, {0.1f, 0.2f}},
        {"no channels: nothing", true, {1, 2}, 0, {}},
    };
    for (const auto& c : cases) {
        std::vector<float> out;
        halves::fold_into(c.average, c.samples, c.channels, out);
        EXPECT_EQ(out, c.want) << c.what;
    }
    // The output is added to, not overwritten, so a caller wanting only the new sound must pass an
    // empty or zeroed buffer. Two frames go in, so the third value stays 1.
    std::vector<float> acc{1.0f, 1.0f, 1.0f};
    halves::fold_into(true, std::vector<float>{2, 2}, 1, acc);  // added onto what is there
    EXPECT_EQ(acc, (std::vector<float>{3.0f, 3.0f, 1.0f}));
}

// PipeWire's name also contains "PulseAudio", so finding that word is not enough: "pipewire" in
// any letter case rules the hold out, and so does an empty name.
TEST(HoldOutput, OnlyRealPulseAudio) {
    EXPECT_TRUE(linux_way::hold_output("pulseaudio"));
    EXPECT_TRUE(linux_way::hold_output("PulseAudio"));
    EXPECT_FALSE(linux_way::hold_output("PulseAudio (on PipeWire 1.0.5)"));
    EXPECT_FALSE(linux_way::hold_output("pulseaudio-PIPEWIRE"));
    EXPECT_FALSE(linux_way::hold_output(""));
}

TEST(FragmentFrames, SeveralBlocksOnEitherServer) {
    const struct {
        const char* name;
        uint32_t want;
    } cases[] = {
        {"pulseaudio", 4800},
        {"PulseAudio", 4800},
        {"", 4800},
        {"PulseAudio (on PipeWire 0.3.65)", 4800},
        {"pulseaudio-PIPEWIRE", 4800},
    };
    // Unlike the hold, the size does not depend on the server's name; 4800 frames are 100 ms at
    // 48000 Hz.
    for (const auto& c : cases) EXPECT_EQ(linux_way::fragment_frames(c.name), c.want) << c.name;
}

TEST(Beat, NeverZeroAndRising) {
    auto a = pump::Beat::ms();
    auto b = pump::Beat::ms();
    // Two calls in a row can fall in the same millisecond, so equal values are allowed.
    EXPECT_GT(a, 0u);
    EXPECT_GE(b, a);
}
