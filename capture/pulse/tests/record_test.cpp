// A whole capture into a file: espeak-ng speech into the fake microphone
// and tone bursts into the meeting output. The file is decoded by opusdec
// (not by our own reader) and each channel is matched against what was
// played, by the correlation of their loudness envelopes.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

#include "capture/linux/capture.hpp"
#include "capture_fixture.hpp"
#include <test_support/sound_server.hpp>

using namespace capture;
using namespace std::chrono_literals;
using nupi_test::sh;

namespace {

std::vector<float> read_f32(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

void write_f32(const std::filesystem::path& p, const std::vector<float>& v) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
}

// RMS per 10 ms.
std::vector<double> envelope(const std::vector<float>& x, size_t stride = 1, size_t offset = 0) {
    std::vector<double> e;
    const size_t w = 480;
    for (size_t i = offset; i + w * stride <= x.size(); i += w * stride) {
        double s = 0;
        for (size_t k = 0; k < w; ++k) s += double(x[i + k * stride]) * x[i + k * stride];
        e.push_back(std::sqrt(s / w));
    }
    return e;
}

// Best Pearson correlation of b shifted against a by up to max_lag windows.
double best_correlation(const std::vector<double>& a, const std::vector<double>& b, int max_lag) {
    double best = -1;
    for (int lag = -max_lag; lag <= max_lag; ++lag) {
        double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
        size_t n = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            long j = static_cast<long>(i) + lag;
            if (j < 0 || j >= static_cast<long>(b.size())) continue;
            double x = a[i], y = b[static_cast<size_t>(j)];
            sa += x, sb += y, saa += x * x, sbb += y * y, sab += x * y;
            ++n;
        }
        if (n < 200) continue;
        double cov = sab - sa * sb / n, va = saa - sa * sa / n, vb = sbb - sb * sb / n;
        if (va <= 0 || vb <= 0) continue;
        best = std::max(best, cov / std::sqrt(va * vb));
    }
    return best;
}

}  // namespace

TEST(Record, SpeechLeftToneRight) {
    nupi_test::Recording r("speech");
    const auto dir = r.dir;
    // About 10 s of speech, at 48 kHz mono float for the reference.
    sh("espeak-ng -s 150 -w " + (dir / "speech.wav").string() +
       " \"Good morning everyone. Thank you for joining the weekly planning meeting. "
       "Today we will go through the budget, the release schedule and the open questions "
       "from last week. Please keep your microphones muted when you are not speaking.\"");
    sh("sox " + (dir / "speech.wav").string() + " -r 48000 -c 1 -e floating-point -b 32 -t raw " +
       (dir / "speech.f32").string() + " trim 0 10");
    auto speech = read_f32(dir / "speech.f32");
    ASSERT_GT(speech.size(), 48000u * 6) << "espeak-ng made too little speech";
    // Tone bursts of 440 Hz, on or off at random every 200 ms, for 10 s.
    std::vector<float> tone(48000 * 10);
    std::mt19937 rng(7);
    for (size_t b = 0; b < tone.size() / 9600; ++b) {
        bool on = (rng() & 1) != 0;
        for (size_t i = 0; i < 9600; ++i) {
            size_t k = b * 9600 + i;
            tone[k] = on ? 0.3f * std::sin(2 * M_PI * 440.0 * k / 48000.0) : 0.0f;
        }
    }
    write_f32(dir / "tone.f32", tone);

    auto s = linux::Capture::start(r.mixer, std::nullopt, true, true, {}, {}, {});
    ASSERT_TRUE(s) << s.error().message;
    ASSERT_TRUE(s->microphone && s->system);
    {
        nupi_test::Child mic({"pacat", "--device=mic_feed", "--raw", "--format=float32le", "--rate=48000",
                              "--channels=1", (dir / "speech.f32").string()});
        nupi_test::Child out({"pacat", "--device=meeting", "--raw", "--format=float32le", "--rate=48000",
                              "--channels=1", (dir / "tone.f32").string()});
        EXPECT_TRUE(mic.wait_for(20s));
        EXPECT_TRUE(out.wait_for(5s));
    }
    std::this_thread::sleep_for(500ms);
    s->capture->stop();
    EXPECT_FALSE(s->capture->died().mic);
    EXPECT_FALSE(s->capture->died().sys);
    {
        std::lock_guard lock(r.mixer->mutex);
        auto m = r.mixer->mixer.finish();
        ASSERT_TRUE(m) << m.error().message;
        EXPECT_GT(m->file_seconds, 9.5);
    }

    // opusinfo reads the file as a stereo 48 kHz Opus stream (its warnings
    // about the writer's choices of pre-skip and page length are not ours).
    auto info = sh("opusinfo " + r.file.string());
    EXPECT_NE(info.find("Channels: 2"), std::string::npos) << info;
    EXPECT_NE(info.find("Original sample rate: 48000 Hz"), std::string::npos) << info;
    EXPECT_EQ(info.find("ERROR"), std::string::npos) << info;
    sh("opusdec --quiet --rate 48000 --float " + r.file.string() + " " + (dir / "out.f32").string(), 30);
    auto decoded = read_f32(dir / "out.f32");
    ASSERT_GT(decoded.size(), 2u * 48000 * 9);
    auto left = envelope(decoded, 2, 0), right = envelope(decoded, 2, 1);
    auto speech_env = envelope(speech), tone_env = envelope(tone);
    const int lag = 300;  // 3 s either way
    double left_speech = best_correlation(speech_env, left, lag);
    double right_tone = best_correlation(tone_env, right, lag);
    double left_tone = best_correlation(tone_env, left, lag);
    double right_speech = best_correlation(speech_env, right, lag);
    EXPECT_GT(left_speech, 0.8);
    EXPECT_GT(right_tone, 0.9);
    EXPECT_LT(left_tone, 0.3);
    EXPECT_LT(right_speech, 0.3);
    std::fprintf(stderr, "correlations: left/speech %.3f right/tone %.3f left/tone %.3f right/speech %.3f\n",
                 left_speech, right_tone, left_tone, right_speech);
}
