// Mixer + Opus encoder throughput as a real-time factor and CPU per recorded
// hour, beside opusenc encoding the same PCM at the same settings (48 kbit/s,
// 20 ms frames, stereo, 48 kHz, complexity 10) in the same run.
//
//   build/<dir>/bench/capture_bench [--benchmark_min_time=5]

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "capture/mixer.hpp"

namespace {

constexpr double SECONDS = 60.0;
constexpr size_t FRAMES = static_cast<size_t>(SECONDS * 48000);

// Speech-like bursts on the left, tones over noise on the right.
struct Audio {
    std::vector<float> left, right;
    Audio() : left(FRAMES), right(FRAMES) {
        uint32_t s = 12345;
        auto noise = [&] {
            s = s * 1664525u + 1013904223u;
            return static_cast<float>(s >> 8) / static_cast<float>(1 << 24) * 2.0f - 1.0f;
        };
        for (size_t i = 0; i < FRAMES; ++i) {
            double t = static_cast<double>(i) / 48000.0;
            double syllable = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4.0 * t);
            double talking = std::fmod(t, 7.0) < 4.5 ? 1.0 : 0.05;
            left[i] = static_cast<float>(0.3 * talking * syllable *
                                         (0.6 * std::sin(2 * std::numbers::pi * 180.0 * t) + 0.4 * noise()));
            right[i] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 440.0 * t) +
                                          0.1 * std::sin(2 * std::numbers::pi * 660.0 * t) + 0.05 * noise());
            // Both encoders get exactly the same 16-bit PCM.
            left[i] = static_cast<float>(std::lround(left[i] * 32767.0f)) / 32768.0f;
            right[i] = static_cast<float>(std::lround(right[i] * 32767.0f)) / 32768.0f;
        }
    }
};

const Audio& audio() {
    static Audio a;
    return a;
}

std::filesystem::path scratch() {
    auto p = std::filesystem::temp_directory_path() / ("nupi-capture-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p;
}

double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void report(benchmark::State& state, double cpu, int iterations) {
    double audio_s = SECONDS * iterations;
    state.counters["realtime_x"] = audio_s / cpu;
    state.counters["cpu_s_per_hour"] = cpu / audio_s * 3600.0;
}

void BM_MixerEncode(benchmark::State& state) {
    const auto& a = audio();
    auto dir = scratch();
    double cpu = 0;
    int runs = 0;
    for (auto _ : state) {
        auto path = dir / "mixer.ogg";
        std::filesystem::remove(path);
        double c0 = cpu_seconds(RUSAGE_THREAD);
        auto m = capture::Mixer::create(path);
        if (!m) {
            state.SkipWithError(m.error().text().c_str());
            return;
        }
        for (size_t pos = 0; pos < FRAMES; pos += 960) {
            double at = 1.0 + static_cast<double>(pos) / 48000.0;
            m->push(capture::Half::Microphone, std::span(a.left).subspan(pos, 960), at);
            m->push(capture::Half::MeetingSound, std::span(a.right).subspan(pos, 960), at);
        }
        auto done = m->finish();
        benchmark::DoNotOptimize(done);
        cpu += cpu_seconds(RUSAGE_THREAD) - c0;
        ++runs;
        state.SetIterationTime(cpu_seconds(RUSAGE_THREAD) - c0);
    }
    report(state, cpu, runs);
    std::filesystem::remove_all(dir);
}

// The same PCM through opusenc, timed by the child's own CPU time.
void BM_Opusenc(benchmark::State& state) {
    const auto& a = audio();
    auto dir = scratch();
    auto raw = dir / "in.s16";
    {
        std::ofstream out(raw, std::ios::binary);
        for (size_t i = 0; i < FRAMES; ++i) {
            int16_t lr[2] = {static_cast<int16_t>(std::lround(a.left[i] * 32768.0f)),
                             static_cast<int16_t>(std::lround(a.right[i] * 32768.0f))};
            out.write(reinterpret_cast<const char*>(lr), sizeof lr);
        }
    }
    auto opus = dir / "out.opus";
    double cpu = 0;
    int runs = 0;
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            execlp("opusenc", "opusenc", "--quiet", "--raw", "--raw-bits", "16", "--raw-rate", "48000",
                   "--raw-chan", "2", "--bitrate", "48", "--framesize", "20", "--comp", "10",
                   raw.c_str(), opus.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        rusage u{};
        if (pid < 0 || wait4(pid, &status, 0, &u) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("opusenc did not run");
            return;
        }
        double c = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                   static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
        cpu += c;
        ++runs;
        state.SetIterationTime(c);
    }
    report(state, cpu, runs);
    std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_MixerEncode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Opusenc)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
