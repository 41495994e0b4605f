// The two halves line up with each other in the file: clicks played into the
// meeting output reach the meeting-sound half through its monitor and the
// microphone half through a source made from that same monitor, so both
// hear each click at the same moment. In the decoded file every click must
// land within 20 ms on both channels.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "capture/linux/capture.hpp"
#include "capture_fixture.hpp"
#include <test_support/sound_server.hpp>

using namespace capture;
using namespace std::chrono_literals;

namespace {

std::vector<float> read_f32(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

// Sample indexes where channel `ch` of interleaved stereo first rises above
// `level` after at least 200 ms below it.
std::vector<size_t> onsets(const std::vector<float>& x, size_t ch, float level) {
    std::vector<size_t> out;
    size_t quiet = 48000;
    for (size_t i = ch, n = 0; i < x.size(); i += 2, ++n) {
        if (std::fabs(x[i]) > level) {
            if (quiet >= 9600) out.push_back(n);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return out;
}

}  // namespace

TEST(Alignment, AClickOnBothHalvesLandsWithin20ms) {
    const auto module = nupi_test::sh(
        "pactl load-module module-remap-source source_name=echo_mic master=meeting.monitor channels=1 "
        "channel_map=mono master_channel_map=front-left rate=48000");
    ASSERT_NE(module.find_first_of("0123456789"), std::string::npos) << module;
    struct Unload {
        std::string m;
        ~Unload() { nupi_test::sh("pactl unload-module " + m); }
    } unload{module.substr(0, module.find('\n'))};
    ASSERT_TRUE(nupi_test::eventually(
        [] { return nupi_test::sh("pactl list short sources").find("echo_mic") != std::string::npos; }, 3s));

    nupi_test::Recording r("align");
    // Clicks of 2 ms at uneven spacing, so that no click pairs with a
    // neighbour; played with a long buffer, so that they are heard as far
    // apart as they were written.
    const std::vector<double> at = {0.5, 1.2, 2.1, 2.7, 3.8, 4.4, 5.5};
    std::vector<float> clicks(48000 * 6, 0.0f);
    for (double t : at)
        for (size_t k = 0; k < 96; ++k) clicks[static_cast<size_t>(t * 48000) + k] = 0.8f * (k % 2 ? -1.0f : 1.0f);
    const auto raw = r.dir / "clicks.f32";
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(clicks.data()), static_cast<std::streamsize>(clicks.size() * 4));

    auto s = linux::Capture::start(r.mixer, std::nullopt, true, true, "echo_mic", "meeting", {});
    ASSERT_TRUE(s) << s.error().message;
    ASSERT_TRUE(s->microphone && s->system);
    EXPECT_EQ(s->devices.mic_uid, "echo_mic");
    std::this_thread::sleep_for(1s);
    {
        nupi_test::Child play({"pacat", "--device=meeting", "--raw", "--format=float32le", "--rate=48000",
                               "--channels=1", "--latency-msec=300", raw.string()});
        EXPECT_TRUE(play.wait_for(15s));
    }
    std::this_thread::sleep_for(500ms);
    s->capture->stop();
    {
        std::lock_guard lock(r.mixer->mutex);
        auto m = r.mixer->mixer.finish();
        ASSERT_TRUE(m) << m.error().message;
    }
    const auto out = r.dir / "out.f32";
    nupi_test::sh("opusdec --quiet --rate 48000 --float " + r.file.string() + " " + out.string(), 30);
    const auto decoded = read_f32(out);
    ASSERT_GT(decoded.size(), 2u * 48000 * 6);

    const auto left = onsets(decoded, 0, 0.1f), right = onsets(decoded, 1, 0.1f);
    ASSERT_EQ(left.size(), at.size()) << "microphone clicks";
    ASSERT_EQ(right.size(), at.size()) << "meeting-sound clicks";
    // Every click must land within 20 ms on both channels.
    auto ms = [](double samples) { return samples / 48.0; };
    double worst = 0;
    for (size_t i = 0; i < at.size(); ++i) {
        const double apart = std::fabs(ms(static_cast<double>(left[i]) - static_cast<double>(right[i])));
        worst = std::max(worst, apart);
        EXPECT_LT(apart, 20.0) << "click " << i << " at " << left[i] / 48000.0 << "s";
    }
    std::fprintf(stderr, "on %s the channels' clicks are at most %.1f ms apart\n", test_support::sound::server().c_str(),
                 worst);
}
