// Records the default microphone and the meeting output's monitor into one
// file for the given seconds, as a recording does, then finishes the file;
// says how long after the start each half's first audio came.
//   pulse_capture_bench OUT.ogg SECONDS
// Or plays only the output hold into the meeting output, to measure its cost:
//   pulse_capture_bench --hold-only SECONDS
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "capture/linux/capture.hpp"
#include "capture/mixer.hpp"
#include "pump.hpp"

int main(int argc, char** argv) {
    using Clock = std::chrono::steady_clock;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUT.ogg SECONDS | --hold-only SECONDS\n", argv[0]);
        return 2;
    }
    const auto seconds = std::chrono::seconds(std::atoi(argv[2]));
    if (std::strcmp(argv[1], "--hold-only") == 0) {
        auto hold_stop = std::make_shared<std::atomic<bool>>(false);
        auto stop = std::make_shared<std::atomic<bool>>(false);
        capture::pump::hold("meeting", hold_stop, stop);
        std::this_thread::sleep_for(seconds);
        stop->store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return 0;
    }
    auto m = capture::mixer::Mixer::create(argv[1]);
    if (!m) {
        std::fprintf(stderr, "%s\n", m.error().text().c_str());
        return 1;
    }
    auto mixer = std::make_shared<capture::mixer::Shared>(std::move(*m));
    const auto t0 = Clock::now();
    auto started = capture::linux::Capture::start(mixer, std::nullopt, true, true, std::nullopt, "meeting", nullptr);
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().text().c_str());
        return 1;
    }
    auto since = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    const double opened = since();
    std::optional<double> mic, sys;
    while ((!mic || !sys) && Clock::now() < t0 + std::min<Clock::duration>(seconds, std::chrono::seconds(5))) {
        {
            std::lock_guard lock(mixer->mutex);
            if (!mic && mixer->mixer.track_of(capture::Half::Microphone).end > 0) mic = since();
            if (!sys && mixer->mixer.track_of(capture::Half::MeetingSound).end > 0) sys = since();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_until(t0 + seconds);
    started->capture->stop();
    const double wall = since();
    std::lock_guard lock(mixer->mutex);
    auto done = mixer->mixer.finish();
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().text().c_str());
        return 1;
    }
    std::printf("nupi: opened %.3fs, first audio mic %.3fs sys %.3fs after the start; file %.2fs of %.2fs, "
                "%llu bytes, lost %.3fs, mic %.1fs, sys %.1fs\n",
                opened, mic.value_or(-1), sys.value_or(-1), done->file_seconds, wall,
                static_cast<unsigned long long>(done->bytes), done->lost_seconds, done->mic_seconds, done->sys_seconds);
    return 0;
}
