// The meeting-applications check (`list_sources`) that the main window runs
// every few seconds: its cost per call on the kept connection, beside the
// same listings on a fresh connection each time. Run inside a sound server:
//   tests/harness/with-pulse build/test/bench/sources_check_bench
#include <benchmark/benchmark.h>

#include "capture/linux/snapshot.hpp"

namespace {
void BM_CheckOnKeptConnection(benchmark::State& state) {
    for (auto _ : state) {
        auto s = capture::linux::list_sources();
        if (!s) state.SkipWithError(s.error().message.c_str());
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_CheckOnKeptConnection)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SameListingsOnAFreshConnection(benchmark::State& state) {
    for (auto _ : state) {
        auto s = capture::linux::pulse::Session::open();
        if (!s || !s->sources() || !s->recording_streams() || !s->playback_streams()) {
            state.SkipWithError("the sound server did not answer");
            break;
        }
    }
}
BENCHMARK(BM_SameListingsOnAFreshConnection)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
