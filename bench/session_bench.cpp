// Recording session figures from a synthetic feed:
//  - capture_status per call (p50/p99 over 10,000 calls) while two halves
//    push 20 ms blocks in real time;
//  - the time from stop_capture to its answer for a one-hour recording.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "capture/linux/machine.hpp"
#include "capture/session/session.hpp"
#include "capture/shared_clock.hpp"
#include "fakes.hpp"

namespace {

using namespace capture;
using namespace capture::session;
namespace fs = std::filesystem;

// The process id keeps runs side by side apart. Leftovers are removed, but the directory itself is
// not created here.
fs::path scratch(const char* name) {
    auto p = fs::temp_directory_path() / fmt::format("nupi-session-bench-{}-{}", name, ::getpid());
    fs::remove_all(p);
    return p;
}

// Speech-like noise on the left, a tone on the right.
struct Blocks {
    // 960 samples at 48,000 per second are one block of 20 ms.
    std::vector<float> mic = std::vector<float>(960);
    std::vector<float> sys = std::vector<float>(960);
    // A fixed seed gives the same noise in every run.
    std::minstd_rand rng{7};
    // Counts on across blocks to keep the tone's phase. A block holds 8.8 periods of 440 Hz, so
    // starting from zero each time would put a jump at every block edge.
    uint64_t n = 0;
    void next() {
        std::uniform_real_distribution<float> d(-0.05f, 0.05f);
        for (size_t i = 0; i < 960; ++i, ++n) {
            mic[i] = d(rng);
            sys[i] = 0.2f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(n) / 48000.0));
        }
    }
};

// Two halves pushing in real time from one thread, stamped by the shared clock.
class RealTimeHalves final : public Halves {
public:
    // The thread starts as the object is built and holds its own copy of the handle, not a pointer
    // to this object.
    explicit RealTimeHalves(mixer::Handle m)
        : thread_([m](std::stop_token stop) {
              Blocks b;
              auto next = std::chrono::steady_clock::now();
              while (!stop.stop_requested()) {
                  b.next();
                  // The mixer is given seconds, as with i * 0.02 further down, so the counter's
                  // ten-millionths are scaled here.
                  double at = static_cast<double>(shared_clock::counter_now()) / 1e7;
                  {
                      // Both halves go in under one lock with one time, so no other holder of the
                      // mutex sees one without the other. The block is made beforehand to keep the
                      // lock short.
                      std::lock_guard l(m->mutex);
                      m->mixer.push(Half::Microphone, b.mic, at);
                      m->mixer.push(Half::MeetingSound, b.sys, at);
                  }
                  // Steps from the planned time, not from now, so delays do not add up; after a
                  // late block the next sleep is shorter or none.
                  next += std::chrono::milliseconds(20);
                  std::this_thread::sleep_until(next);
              }
          }) {}
    // Once this returns, no more blocks are pushed. The thread checks for the request once per
    // block, so the join normally takes up to about 20 ms. The joinable test makes a second call
    // harmless.
    void stop() override {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
    }
    Died died() const override { return {}; }

private:
    std::jthread thread_;
};

// In real-time mode start sets a feeding thread going; otherwise halves stays empty and the
// benchmark pushes the blocks itself.
class Synthetic final : public Capturer {
public:
    explicit Synthetic(bool real_time) : real_time_(real_time) {}
    std::expected<Opened, Error> start(const mixer::Handle& m, const Want&) override {
        Opened o;
        if (real_time_) o.halves = std::make_unique<RealTimeHalves>(m);
        // Both halves are reported as open in either mode, since both receive audio.
        o.mic = o.sys = true;
        o.devices.mic = "synthetic microphone";
        o.devices.output = "synthetic output";
        return o;
    }
    std::string os() override { return linux::machine::os(); }

private:
    bool real_time_;
};

void BM_StatusDuringRecording(benchmark::State& state) {
    auto dir = scratch("status");
    CaptureState cs;
    Session session(cs, dir, std::make_shared<Synthetic>(true));
    StartRequest req;
    req.meeting_id = "status";
    if (!session.start_with(req)) {
        state.SkipWithError("start failed");
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the timeline is moving
    std::vector<double> us;
    // Matches the fixed iteration count below, so the vector does not reallocate during the loop.
    us.reserve(10000);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // Turning the status into JSON text is part of the measured time.
        auto s = to_json(session.capture_status()).dump();
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(s);
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    (void)session.stop_capture();
    std::sort(us.begin(), us.end());
    // For 10,000 samples p50 is index 5000 of the sorted list.
    auto pct = [&](double p) { return us[std::min(us.size() - 1, static_cast<size_t>(p * us.size()))]; };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["max_us"] = us.back();
    fs::remove_all(dir);
}
// A fixed count also spares the library's trial runs, each of which would start a new recording
// and sleep for 2 s.
BENCHMARK(BM_StatusDuringRecording)->Iterations(10000)->Unit(benchmark::kMicrosecond);

void BM_StopOneHourRecording(benchmark::State& state) {
    for (auto _ : state) {
        // Feeding an hour of audio takes far longer than the stop being measured, so it is kept
        // out of the timing.
        state.PauseTiming();
        auto dir = scratch("stop");
        CaptureState cs;
        // Declared before the session that is given it, so it is destroyed after it.
        testing::ManualClock clock;
        Session session(cs, dir, std::make_shared<Synthetic>(false), clock);
        StartRequest req;
        req.meeting_id = "hour";
        if (!session.start_with(req)) {
            state.SkipWithError("start failed");
            return;
        }
        // Read only after start_with has succeeded, when there is a live recording to take the
        // mixer from.
        mixer::Handle m = cs.live->mixer;
        Blocks b;
        // 3600 * 50 is 180,000 blocks of 20 ms, one hour. Times come from the index: block 50 is
        // at 1.0 s and the last at 3599.98 s.
        for (int i = 0; i < 3600 * 50; ++i) {
            b.next();
            std::lock_guard l(m->mutex);
            m->mixer.push(Half::Microphone, b.mic, i * 0.02);
            m->mixer.push(Half::MeetingSound, b.sys, i * 0.02);
        }
        // Moves the session's clock by the length of the audio just fed, so the two agree at the
        // stop.
        clock.advance(3600.0);
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        auto r = session.stop_capture();
        auto t1 = std::chrono::steady_clock::now();
        state.PauseTiming();
        if (!r) {
            state.SkipWithError(r.error().text().c_str());
            return;
        }
        state.counters["stop_ms"] = std::chrono::duration<double, std::milli>(t1 - t0).count();
        state.counters["file_sec"] = r->file_duration_sec;
        state.counters["file_mb"] = static_cast<double>(r->bytes) / 1e6;
        fs::remove_all(dir);
        state.ResumeTiming();
    }
}
// One iteration, because each feeds a whole hour. Wall time is used so that waiting during the
// stop counts as well.
BENCHMARK(BM_StopOneHourRecording)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
