// Our files as the installed Opus tools and sox see them.
#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <numbers>
#include <cstring>

#include "capture/mixer.hpp"
#include "ogg_reader.hpp"

namespace {

using namespace capture;
using fixture::run;
using fixture::TempDir;

// Quotes a path for the shell so that spaces survive; the path must not contain a single quote
// itself.
std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

std::vector<float> read_f32(const std::filesystem::path& p) {
    auto bytes = fixture::file_bytes(p);
    // A trailing piece shorter than four bytes is dropped. The samples are taken in the machine's
    // own byte order, without a header.
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

TEST(OpusTools, FiveHundredPacketsHaveTheirExactLength) {
    TempDir tmp;
    auto path = tmp.path / "rec.ogg";
    {
        // The mixer lives in its own block, so it is finished and destroyed before any tool opens
        // the file.
        auto m = Mixer::create(path);
        ASSERT_TRUE(m);
        std::vector<float> b(960);
        for (int i = 0; i < 500; ++i) {
            for (size_t k = 0; k < b.size(); ++k) b[k] = 0.3f * std::sin(0.05f * static_cast<float>(i * 960 + k));
            // Both halves get the same block at the same time. The times start at 2.0 s, yet the
            // length must come out as 10 s: the start offset does not become leading silence.
            m->push(Half::Microphone, b, 2.0 + i * 0.02);
            m->push(Half::MeetingSound, b, 2.0 + i * 0.02);
        }
        ASSERT_TRUE(m->finish());
        ASSERT_EQ(m->written, 500u * 960);
    }
    auto r = fixture::read_ogg(path);
    // 500 audio packets plus the two Opus header packets.
    EXPECT_EQ(r.packets.size(), 502u);
    auto info = run("opusinfo " + q(path));
    EXPECT_EQ(info.out.find("ERROR"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Playback length: 0m:10.000s"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Channels: 2"), std::string::npos) << info.out;
    // With no pre-skip the decoder drops nothing at the start, which keeps the decoded length at
    // exactly 500 * 960 frames.
    EXPECT_NE(info.out.find("Pre-skip: 0"), std::string::npos) << info.out;
    // One-second pages: no "high muxing delay" warning as 5.1 s pages had.
    EXPECT_EQ(info.out.find("muxing delay"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Page duration:   1000.0ms (max)"), std::string::npos) << info.out;

    auto wav = tmp.path / "rec.wav";
    auto dec = run("opusdec --quiet --rate 48000 " + q(path) + " " + q(wav));
    ASSERT_EQ(dec.code, 0) << dec.out;
    auto samples = run("sox --i -s " + q(wav));
    ASSERT_EQ(samples.code, 0) << samples.out;
    // sox counts samples per channel, so stereo does not double the number.
    EXPECT_EQ(std::stoll(samples.out), 480000);
}

// A recording written before pages closed by time still plays whole.
TEST(OpusTools, AFileWithFiveSecondPagesReadsAsBefore) {
    TempDir tmp;
    const auto old = fixture::five_second_pages_file();
    auto info = run("opusinfo " + q(old));
    EXPECT_EQ(info.out.find("ERROR"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Playback length: 0m:06.000s"), std::string::npos) << info.out;
    // 5100 ms are 255 packets of 20 ms, as many segments as one Ogg page can list.
    EXPECT_NE(info.out.find("Page duration:   5100.0ms (max)"), std::string::npos) << info.out;
    auto wav = tmp.path / "old.wav";
    auto dec = run("opusdec --quiet --rate 48000 " + q(old) + " " + q(wav));
    ASSERT_EQ(dec.code, 0) << dec.out;
    auto samples = run("sox --i -s " + q(wav));
    ASSERT_EQ(samples.code, 0) << samples.out;
    EXPECT_EQ(std::stoll(samples.out), 288000);
    auto r = fixture::read_ogg(old);
    EXPECT_TRUE(r.crc_ok);
    // 300 audio packets, 6 s or 288000 frames, and the two headers.
    EXPECT_EQ(r.packets.size(), 302u);
}

// Energy of x at frequency f (Goertzel), normalised per sample.
double tone_power(const std::vector<float>& x, size_t ch, double f) {
    double w = 2 * std::numbers::pi * f / 48000.0, c = 2 * std::cos(w), s1 = 0, s2 = 0;
    // The samples are interleaved stereo, so there are half as many frames as values; x must hold
    // at least one frame.
    size_t n = x.size() / 2;
    for (size_t i = 0; i < n; ++i) {
        double s = x[2 * i + ch] + c * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    // The two last states give the squared magnitude at f without a complex sum. Divided by n
    // squared, a sine of amplitude A yields about A * A / 4, whatever the length: 0.5 gives
    // 0.0625.
    return (s1 * s1 + s2 * s2 - c * s1 * s2) / (static_cast<double>(n) * n);
}

TEST(Demo, ClicksLeftToneRightExactLength) {
    TempDir tmp;
    auto path = tmp.path / "demo.ogg";
    auto made = run(std::string(NUPI_CAPTURE_DEMO) + " " + q(path) + " 7.5");
    ASSERT_EQ(made.code, 0) << made.out;
    auto wav = tmp.path / "demo.wav";
    auto dec = run("opusdec --quiet --rate 48000 " + q(path) + " " + q(wav));
    ASSERT_EQ(dec.code, 0) << dec.out;

    // Length exact to one 20 ms packet.
    auto samples = run("sox --i -s " + q(wav));
    ASSERT_EQ(samples.code, 0) << samples.out;
    EXPECT_LE(std::llabs(std::stoll(samples.out) - 360000), 960);

    // sox's view of each channel: the tone band and the click band.
    auto stat = [&](const char* chain) {
        // The stats effect reports on the error stream, hence the redirection. The chains passed
        // in use remix to leave one channel, so the first number after the label is that channel's
        // level.
        auto r = run("sox " + q(wav) + " -n " + chain + " stats 2>&1");
        EXPECT_EQ(r.code, 0) << r.out;
        auto at = r.out.find("RMS lev dB");
        EXPECT_NE(at, std::string::npos) << r.out;
        // The label is 10 characters long; stod skips the blanks after it.
        return std::stod(r.out.substr(at + 10));
    };
    double right_tone = stat("remix 2 bandpass 440 50");
    double left_tone = stat("remix 1 bandpass 440 50");
    EXPECT_GT(right_tone, -12.0);
    EXPECT_LT(left_tone, right_tone - 30.0) << "the tone is only on the right";

    // The clicks sit at every whole second of the left channel.
    auto raw = tmp.path / "demo.f32";
    ASSERT_EQ(run("sox " + q(wav) + " -t f32 " + q(raw)).code, 0);
    auto pcm = read_f32(raw);
    // One packet of 960 frames may be missing, in both channels.
    ASSERT_GE(pcm.size(), 2u * 360000 - 2 * 960);
    for (size_t s = 0; s < 7; ++s) {
        size_t best = 0;
        float peak = 0;
        // Searching only half a second keeps the next second's click out of the window.
        for (size_t i = s * 48000; i < std::min<size_t>(s * 48000 + 24000, pcm.size() / 2); ++i) {
            float v = std::fabs(pcm[2 * i]);
            if (v > peak) peak = v, best = i;
        }
        EXPECT_GT(peak, 0.3f) << "second " << s;
        // If nothing was found in a later second, best stays 0 and the unsigned difference wraps
        // to a huge value, which fails here too.
        EXPECT_LT(best - s * 48000, 480u) << "second " << s << " peaks within 10 ms of its start";
        // The step of a click against the smooth tone: only the left one jumps.
        if (s == 0) continue;  // the tone's own onset
        float left_step = 0, right_step = 0;
        for (size_t i = s * 48000 - 240; i < s * 48000 + 480; ++i) {
            left_step = std::max(left_step, std::fabs(pcm[2 * i] - pcm[2 * i - 2]));
            right_step = std::max(right_step, std::fabs(pcm[2 * i + 1] - pcm[2 * i - 1]));
        }
        EXPECT_GT(left_step, 0.2f) << "second " << s;
        // A 440 Hz sine of amplitude 1 changes by at most 2 * pi * 440 / 48000 = 0.058 per frame,
        // so the tone alone stays under this limit.
        EXPECT_LT(right_step, 0.08f) << "second " << s << ": no click on the right";
    }
    // A factor of 1000 in power is 30 dB, the same distance as in the sox check above.
    EXPECT_GT(tone_power(pcm, 1, 440), 1000 * tone_power(pcm, 0, 440));
}

}  // namespace
