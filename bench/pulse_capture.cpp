// Records the default microphone and the meeting output's monitor into one
// file for the given seconds, as a recording does, then finishes the file.
//   pulse_capture_bench OUT.ogg SECONDS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "capture/linux/capture.hpp"
#include "capture/mixer.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUT.ogg SECONDS\n", argv[0]);
        return 2;
    }
    auto m = capture::mixer::Mixer::create(argv[1]);
    if (!m) {
        std::fprintf(stderr, "%s\n", m.error().text().c_str());
        return 1;
    }
    auto mixer = std::make_shared<capture::mixer::Shared>(std::move(*m));
    auto started = capture::linux::Capture::start(mixer, std::nullopt, true, true, std::nullopt, "meeting", nullptr);
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().text().c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
    started->capture->stop();
    std::lock_guard lock(mixer->mutex);
    auto done = mixer->mixer.finish();
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().text().c_str());
        return 1;
    }
    std::printf("file %.1fs, %llu bytes, lost %.3fs, mic %.1fs, sys %.1fs\n", done->file_seconds,
                static_cast<unsigned long long>(done->bytes), done->lost_seconds, done->mic_seconds, done->sys_seconds);
    return 0;
}
