// All-day recording figures on a twelve-hour day (144 five-minute pieces,
// 20 meetings):
//  - Day::persist per call, with its flushes (p50/p99);
//  - day::recover of that day's folder, with a warm cache and with the
//    files' pages dropped from it first (cold).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "capture/day/journal.hpp"
#include "capture/day/journal_file.hpp"
#include "capture/day/placement.hpp"
#include "capture/day/recover.hpp"
#include "day_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace day = capture::day;
using capture::day_plan::Verdict;

constexpr double T0 = 1'700'000'000.0;
constexpr uint32_t PIECES = 144;
constexpr uint32_t MEETINGS = 20;
constexpr uint32_t PER_MEETING = 3;  // 60 pieces in meetings, 84 held

struct Ids final : capture::day_plan::Mint {
    int n = 0;
    std::string mint() override { return fmt::format("00000000-0000-4000-8000-{:012}", ++n); }
};

// The plan of the day: meetings of three speech pieces spread over the day,
// silent pieces between them, every meeting closed.
void twelve_hours(day::Day& d) {
    Ids ids;
    d.facts.startedAt = T0;
    d.facts.nextIndex = PIECES;
    d.facts.limitSec = 43200.0;
    const uint32_t stride = PIECES / MEETINGS;
    for (uint32_t i = 0; i < PIECES; ++i) {
        const double start = T0 + 300.0 * i;
        d.plan.began(i, start, 48000.0);
        const bool speech = i / stride < MEETINGS && i % stride < PER_MEETING;
        d.plan.judged(i, start + 300.0, 300.0, speech ? Verdict::Speech : Verdict::Silent, ids);
    }
    d.plan.stop("stop", T0 + 43200.0, std::nullopt, ids);
}

void BM_PersistTwelveHours(benchmark::State& state) {
    day_fixture::Folder f;
    twelve_hours(f.day);
    std::vector<double> us;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!f.day.persist()) state.SkipWithError("persist failed");
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    auto pct = [&](double p) { return us[static_cast<size_t>(p * static_cast<double>(us.size() - 1))]; };
    state.counters["p50_ms"] = pct(0.50) / 1000.0;
    state.counters["p99_ms"] = pct(0.99) / 1000.0;
    state.counters["journal_kb"] = static_cast<double>(fs::file_size(f.allday / "day.json")) / 1024.0;
}
BENCHMARK(BM_PersistTwelveHours)->Iterations(500)->Unit(benchmark::kMillisecond);

// The folder of that day after its placement: 60 pieces in 20 meetings,
// 84 held silent pieces, and its journal.
struct DayFolder {
    day_fixture::Folder f;
    DayFolder() {
        for (uint32_t i = 0; i < PIECES; ++i) day_fixture::write_piece(f.pieces(), i, 300.0);
        twelve_hours(f.day);
        f.day.place();
    }
    void drop_cache() const {
        for (const auto& e : fs::recursive_directory_iterator(f.allday)) {
            if (!e.is_regular_file()) continue;
            int fd = ::open(e.path().c_str(), O_RDONLY);
            if (fd < 0) continue;
            (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
    }
};

void recover_bench(benchmark::State& state, bool cold) {
    static DayFolder folder;
    for (auto _ : state) {
        state.PauseTiming();
        if (cold) folder.drop_cache();
        day::Day d;
        d.folder = folder.f.allday;
        state.ResumeTiming();
        day::recover(d);
        benchmark::DoNotOptimize(d.plan.closed.size());
        if (d.plan.closed.size() != MEETINGS) state.SkipWithError("the day did not come back");
    }
}
void BM_RecoverWarm(benchmark::State& state) { recover_bench(state, false); }
void BM_RecoverCold(benchmark::State& state) { recover_bench(state, true); }
BENCHMARK(BM_RecoverWarm)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecoverCold)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
