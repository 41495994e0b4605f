// Writes a synthetic recording through the real mixer: a short click on the
// left channel at every whole second, a 440 Hz tone on the right.
//
//   nupi_capture_demo OUT.ogg [SECONDS]

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <numbers>
#include <string>
#include <vector>

#include "capture/mixer.hpp"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s OUT.ogg [SECONDS]\n", argv[0]);
        return 2;
    }
    double seconds = argc == 3 ? std::strtod(argv[2], nullptr) : 10.0;
    if (!(seconds > 0.0) || seconds > 24 * 3600.0) {
        std::fprintf(stderr, "SECONDS must be above 0 and at most a day\n");
        return 2;
    }
    auto mixer = capture::Mixer::create(argv[1]);
    if (!mixer) {
        std::fprintf(stderr, "%s\n", mixer.error().text().c_str());
        return 1;
    }
    const uint64_t total = static_cast<uint64_t>(std::llround(seconds * 48000.0));
    const double start = 1.0;  // the shared clock reads at least one second
    std::vector<float> left, right;
    for (uint64_t pos = 0; pos < total; pos += capture::PACKET_FRAMES) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(capture::PACKET_FRAMES, total - pos));
        left.assign(n, 0.0f);
        right.resize(n);
        for (size_t i = 0; i < n; ++i) {
            uint64_t f = pos + i;
            if (f % 48000 < 48) left[i] = 0.9f;  // 1 ms click
            right[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(f) / 48000.0));
        }
        double at = start + static_cast<double>(pos) / 48000.0;
        mixer->push(capture::Half::Microphone, left, at);
        mixer->push(capture::Half::MeetingSound, right, at);
    }
    auto measured = mixer->finish();
    if (!measured) {
        std::fprintf(stderr, "%s\n", measured.error().text().c_str());
        return 1;
    }
    std::printf("%s\n", fmt::format("{}: {:.3f} s, {} bytes", measured->path, measured->file_seconds, measured->bytes).c_str());
    return 0;
}
