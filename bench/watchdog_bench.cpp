// Capture watchdog figures:
//  - the thread's share of a core with no recording (its own CPU time over
//    a 20 s wait, read from /proc);
//  - one look (tick) with no recording and during a recording fed 20 ms of
//    both halves between looks (p50/p99 over 10,000 looks, rebuilds aside:
//    the feed never stalls).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "capture/session/watchdog.hpp"
#include "fakes.hpp"

namespace {

using namespace capture;
using namespace capture::session;
namespace fs = std::filesystem;

// Runs three benchmarks around a Session with a fake capturer, so no sound server is involved. The
// first starts the real Watchdog thread and reads its CPU time from /proc; the other two leave the
// thread off and call tick themselves, timing each call with their own clock and passing the list
// to percentiles. Scratch paths carry the process ID, so runs side by side do not share one, and
// leftovers are removed first.
fs::path scratch(const char* name) {
    auto p = fs::temp_directory_path() / fmt::format("nupi-watchdog-bench-{}-{}", name, ::getpid());
    fs::remove_all(p);
    return p;
}

// CPU seconds of this process's thread with that name.
double thread_cpu(const std::string& name) {
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const auto& t : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(t.path() / "comm");
        std::string n;
        std::getline(comm, n);
        if (n != name) continue;
        std::ifstream stat(t.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The thread's name is in parentheses and may hold spaces, so splitting starts after the
        // last ')'. f[0] is then field 3 of stat, which puts utime (14) at f[11] and stime (15) at
        // f[12].
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::vector<std::string> f;
        for (std::string x; rest >> x;) f.push_back(x);
        return (std::stod(f[11]) + std::stod(f[12])) / tick;  // utime, stime
    }
    return -1.0;
}

// Sorts the caller's list in place and needs at least one value. With 10,000 looks, p50 is index
// 5000 and p99 is index 9900.
void percentiles(benchmark::State& state, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    auto pct = [&](double p) { return us[std::min(us.size() - 1, static_cast<size_t>(p * us.size()))]; };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["max_us"] = us.back();
}

void BM_IdleThreadShareOfACore(benchmark::State& state) {
    CaptureState cs;
    auto session = std::make_shared<Session>(cs, scratch("idle"), std::make_shared<testing::FakeCapturer>());
    for (auto _ : state) {
        Watchdog wd(session, {});
        wd.start();
        // Lets the new thread start and take its name; thread_cpu finds it by name, and start-up
        // cost stays out of the first reading.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double before = thread_cpu("nupi-capture-wd");
        const auto t0 = std::chrono::steady_clock::now();
        // CPU time is counted in clock ticks, so a long wait is needed: at 100 ticks a second one
        // tick is 10 ms, or 0.05 % of 20 s.
        std::this_thread::sleep_for(std::chrono::seconds(20));
        const double after = thread_cpu("nupi-capture-wd");
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.counters["core_pct"] = 100.0 * (after - before) / wall;
        state.counters["cpu_ms"] = 1000.0 * (after - before);
    }
}
// One iteration, since each takes over 20 s. Real time is used because the benchmark's own thread
// sleeps and would show almost no CPU time.
BENCHMARK(BM_IdleThreadShareOfACore)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_TickWithoutRecording(benchmark::State& state) {
    CaptureState cs;
    auto session = std::make_shared<Session>(cs, scratch("none"), std::make_shared<testing::FakeCapturer>());
    Watchdog wd(session, {});
    std::vector<double> us;
    // Matches the 10,000 iterations set below, so the list does not grow and reallocate between
    // looks.
    us.reserve(10000);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        wd.tick();
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    percentiles(state, us);
}
BENCHMARK(BM_TickWithoutRecording)->Iterations(10000)->Unit(benchmark::kMicrosecond);

void BM_TickDuringRecording(benchmark::State& state) {
    auto dir = scratch("recording");
    CaptureState cs;
    testing::ManualClock clock;
    auto capturer = std::make_shared<testing::FakeCapturer>();
    // The session gets the manual clock, so recorded time moves only when the loop advances it.
    auto session = std::make_shared<Session>(cs, dir, capturer, clock);
    StartRequest req;
    req.meeting_id = "ticks";
    if (!session->start_with(req)) {
        state.SkipWithError("start failed");
        return;
    }
    Watchdog wd(session, {});
    std::vector<double> us;
    us.reserve(10000);
    double at = 0.0;
    for (auto _ : state) {
        // Keeps the feeding out of the framework's time; the percentiles come from the separate
        // stopwatch around tick.
        state.PauseTiming();
        testing::feed_both(capturer->last_mixer, at, 0.02, 0.1f);
        // Sound position and clock move by the same 20 ms, so the feed stays level with the
        // session's time: 10,000 looks cover 200 s of sound.
        at += 0.02;
        clock.advance(0.02);
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        wd.tick();
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    // starts includes the start of the recording itself, hence minus one. Above 0, some looks
    // included a rebuild.
    state.counters["rebuilds"] = capturer->starts - 1;
    (void)session->stop_now();
    percentiles(state, us);
    fs::remove_all(dir);
}
BENCHMARK(BM_TickDuringRecording)->Iterations(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
