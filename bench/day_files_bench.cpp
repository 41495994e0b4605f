// All-day recording figures on a twelve-hour day (144 five-minute pieces,
// 20 meetings):
//  - Day::persist per call, with its flushes (p50/p99);
//  - day::recover of that day's folder, with a warm cache and with the
//    files' pages dropped from it first (cold);
//  - the CPU time of the day loop "nupi-day" per running hour, from its
//    thread's scheduler account while it watches that day for 30 s.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "capture/day/journal.hpp"
#include "capture/day/journal_file.hpp"
#include "capture/day/placement.hpp"
#include "capture/day/recover.hpp"
#include "capture/day/loop.hpp"
#include "capture/session/session.hpp"
#include "day_fixture.hpp"
#include "fakes.hpp"

namespace {

namespace fs = std::filesystem;
namespace day = capture::day;
using capture::day_plan::Verdict;

constexpr double T0 = 1'700'000'000.0;
constexpr uint32_t PIECES = 144;
constexpr uint32_t MEETINGS = 20;
constexpr uint32_t PER_MEETING = 3;  // 60 pieces in meetings, 84 held

// Mints ids in the shape of a UUID from a counter: the first is
// 00000000-0000-4000-8000-000000000001. A fresh counter starts at zero, so each plan built with
// its own gets the same ids in the same order.
struct Ids final : capture::day_plan::Mint {
    int n = 0;
    std::string mint() override { return fmt::format("00000000-0000-4000-8000-{:012}", ++n); }
};

// The plan of the day: meetings of three speech pieces spread over the day,
// silent pieces between them, every meeting closed.
void twelve_hours(day::Day& d) {
    Ids ids;
    // The facts agree with the plan built below: pieces 0 to 143 exist, so the next index is 144,
    // and 144 pieces of 300 s make the limit of 43,200 s.
    d.facts.startedAt = T0;
    d.facts.nextIndex = PIECES;
    d.facts.limitSec = 43200.0;
    // Whole-number division: 144 / 20 gives 7, so a meeting begins at pieces 0, 7, 14 and so on up
    // to 133, with four silent pieces after its three of speech.
    const uint32_t stride = PIECES / MEETINGS;
    for (uint32_t i = 0; i < PIECES; ++i) {
        const double start = T0 + 300.0 * i;
        d.plan.began(i, start, 48000.0);
        // The first test keeps the remainder silent. Piece 140 gives 140 / 7 = 20, which is not
        // below MEETINGS; without that test pieces 140 to 142 would become a 21st meeting.
        const bool speech = i / stride < MEETINGS && i % stride < PER_MEETING;
        d.plan.judged(i, start + 300.0, 300.0, speech ? Verdict::Speech : Verdict::Silent, ids);
    }
    // The stop falls at the end of the last piece, T0 + 144 * 300 s.
    d.plan.stop("stop", T0 + 43200.0, std::nullopt, ids);
}

// Times each call itself as well as letting the framework do it, because the framework reports a
// mean and the percentiles need the single values. The plan is filled once before the loop, so
// every call writes the same day.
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
    // Needs the sorted vector and at least one value. The rank is rounded down: with 500 values
    // p50 reads index 249 and p99 index 494.
    auto pct = [&](double p) { return us[static_cast<size_t>(p * static_cast<double>(us.size() - 1))]; };
    state.counters["p50_ms"] = pct(0.50) / 1000.0;
    state.counters["p99_ms"] = pct(0.99) / 1000.0;
    // Read after the loop, when persist has written the journal.
    state.counters["journal_kb"] = static_cast<double>(fs::file_size(f.allday / "day.json")) / 1024.0;
}
BENCHMARK(BM_PersistTwelveHours)->Iterations(500)->Unit(benchmark::kMillisecond);

// The folder of that day after its placement: 60 pieces in 20 meetings,
// 84 held silent pieces, and its journal.
struct DayFolder {
    // The piece files are written before the plan is filled and placed, so that the recover
    // benches start from a folder as placement leaves it.
    day_fixture::Folder f;
    DayFolder() {
        for (uint32_t i = 0; i < PIECES; ++i) day_fixture::write_piece(f.pieces(), i, 300.0);
        twelve_hours(f.day);
        f.day.place();
    }
    // Offset 0 with length 0 covers a whole file. The call is advice to the kernel about file
    // pages; directory entries and inodes stay cached, so a cold run is cold for file contents. A
    // file that cannot be opened is skipped.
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
    // Built on the first call and then shared by the warm and the cold bench, outside the timed
    // loop. Each recover therefore works on the folder the one before it left.
    static DayFolder folder;
    for (auto _ : state) {
        state.PauseTiming();
        if (cold) folder.drop_cache();
        // A new day that knows just its folder, so the meetings counted below can come only from
        // what recover reads on disk.
        day::Day d;
        d.folder = folder.f.allday;
        state.ResumeTiming();
        day::recover(d);
        benchmark::DoNotOptimize(d.plan.closed.size());
        // Without this check, a recover that found nothing would pass as a very fast one.
        if (d.plan.closed.size() != MEETINGS) state.SkipWithError("the day did not come back");
    }
}
void BM_RecoverWarm(benchmark::State& state) { recover_bench(state, false); }
void BM_RecoverCold(benchmark::State& state) { recover_bench(state, true); }
// Wall time, since waiting for the disk uses no CPU time and would otherwise be missing from the
// cold figure.
BENCHMARK(BM_RecoverWarm)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecoverCold)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// Nanoseconds the named thread of this process has run.
double thread_ns(const std::string& name) {
    // Every thread has a folder here. Its comm file holds the name, which Linux cuts to 15
    // characters, and the first number in schedstat is its time on a CPU in nanoseconds. The
    // answer is -1 when no thread has the name.
    for (const auto& t : fs::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(t.path() / "comm"), comm);
        if (comm != name) continue;
        double ns = 0;
        std::ifstream(t.path() / "schedstat") >> ns;
        return ns;
    }
    return -1;
}

// Runs the real day loop beside a session with a fake capturer, and reads the loop thread's
// account before and after a 30 s sleep.
void BM_LoopCpuPerHour(benchmark::State& state) {
    day_fixture::Folder f;
    capture::CaptureState capture_state;
    auto capturer = std::make_shared<capture::session::testing::FakeCapturer>();
    capture::session::Session session(capture_state, f.tmp.path / "recordings", capturer);
    day::Days days;
    twelve_hours(days.day);
    days.day.folder = f.allday;
    // The session's pieces start at index 144, right after the planned 0 to 143 and equal to the
    // plan's nextIndex.
    auto started = session.start_with({}, capture::session::PiecesAt{f.pieces(), PIECES});
    if (!started) return state.SkipWithError(started.error().text().c_str());
    {
        // Ties the day to the recording just started, by its generation and mixer, before the loop
        // begins to watch. The live recording is read under the capture state's mutex.
        std::lock_guard s(capture_state.mutex);
        days.day.facts.running = true;
        days.day.generation = capture_state.live->generation;
        days.day.mixer = capture_state.live->mixer;
    }
    // The hooks hold the session by reference, so it must outlive the loop. The judge answers at
    // once with an empty verdict, which keeps the cost of speech scans out of the figure.
    day::Hooks hooks{.state = &capture_state,
                     .stop_now = [&]() -> std::expected<void, std::string> {
                         (void)session.stop_now();
                         return {};
                     },
                     .judge = [](const fs::path&) { return day::Judged{}; }};
    auto loop = day::watch(days, hooks);
    for (auto _ : state) {
        // Gives the thread a second to start and take its name, and leaves its start-up work out
        // of the count.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double before = thread_ns("nupi-day");
        std::this_thread::sleep_for(std::chrono::seconds(30));
        const double used = thread_ns("nupi-day") - before;
        // An hour holds 120 windows of 30 s. If the thread used 30 ms in one, that is 3,600 ms per
        // hour and 0.1 percent of a core.
        state.counters["cpu_ms_per_hour"] = used / 1e6 * 120.0;
        state.counters["core_percent"] = used / 30e9 * 100.0;
    }
    // The loop goes first, while the session and the days it was given still exist.
    loop.reset();
    (void)session.stop_now();
}
// One iteration, as each takes 31 s.
BENCHMARK(BM_LoopCpuPerHour)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
