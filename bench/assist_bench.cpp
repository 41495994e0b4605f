// Live assist: CPU to turn one hour of 16 kHz PCM into audio messages
// (mailbox, batches, deflate, base64, JSON) as fast as it goes, beside
// gzip -6 on the same PCM in the same run; then a real-time session to the
// fake notes service over TLS: frame made → message arrived, p50 and p95.
//
//   build/<dir>/bench/assist_bench [live seconds, default 300]   (never run by `make test`)

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/assist/send.hpp"
#include "capture/assist/socket.hpp"
#include "test_support/fake_server.hpp"
#include "test_support/run.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace capture;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path SOURCE = NUPI_SOURCE_DIR;

// User and system time of the whole process, all threads together.
double cpu_self() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
// Children count only once they have been waited for, so a difference taken around a finished
// shell command gives the cost of that command, its shell and its pipe included.
double cpu_children() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Speech-like: a voiced tone with syllables, pauses and a little noise.
int16_t voice(size_t n) {
    // The state lives on between calls and starts from a fixed seed, so each run of the program
    // gets the same noise. The unsigned product wraps by design.
    static uint32_t s = 7;
    s = s * 1664525u + 1013904223u;
    const double t = static_cast<double>(n) / 16000.0;
    const double syllable = 0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * t);
    // Full level for 4.5 of every 7 seconds, then 5 % of it as a pause.
    const double talking = std::fmod(t, 7.0) < 4.5 ? 1.0 : 0.05;
    const double v = talking * syllable * (0.4 * std::sin(2 * M_PI * 180 * t) + 0.2 * std::sin(2 * M_PI * 360 * t)) +
                     0.01 * (static_cast<double>(s >> 8) / (1 << 24) - 0.5);
    // The clamp keeps the product within int16_t, as an out-of-range cast would be undefined. The
    // tones add up to 0.6 at most, so it seldom has work.
    return static_cast<int16_t>(std::clamp(v, -1.0, 1.0) * 32767);
}

void hour_of_messages(const fs::path& dir) {
    // 50 frames of 20 ms a second make 180,000 frames; at 320 samples, or 640 bytes, each, that is
    // the 115.2 MB printed below.
    constexpr size_t CHUNKS = 3600 * 50;
    std::vector<live_copy::Frame> frames(CHUNKS);
    size_t n = 0;
    for (size_t c = 0; c < CHUNKS; ++c) {
        frames[c].at = static_cast<double>(c) * 0.02;
        for (auto& x : frames[c].samples) x = voice(n++);
    }
    {
        // The inner block closes the stream, so the file is complete before gzip reads it.
        std::ofstream pcm(dir / "hour.pcm", std::ios::binary);
        for (auto& f : frames) pcm.write(reinterpret_cast<const char*>(f.samples.data()), 640);
    }

    assist_send::Shared shared;
    shared.kept.mailbox.id = assist_wire::mailbox_id();
    // The clocks start after the frames are made and the file is written, so neither is charged to
    // the messages.
    const double c0 = cpu_self();
    const auto w0 = Clock::now();
    size_t bytes = 0, messages = 0;
    uint64_t seq = 0;
    // A round is 250 frames, five seconds or 80,000 samples, and the inner loop drains it before
    // the next is held.
    for (size_t at = 0; at < CHUNKS; at += 250) {
        std::vector<live_copy::Frame> round(frames.begin() + static_cast<long>(at),
                                            frames.begin() + static_cast<long>(std::min(CHUNKS, at + 250)));
        shared.hold(round);
        for (;;) {
            std::optional<assist_wire::Batch> b;
            std::string receipt;
            {
                // The lock covers taking the batch and its receipt; building the message, the
                // costly part, runs without it.
                std::lock_guard lock(shared.mutex);
                b = shared.kept.mailbox.batch();
                // Under one second of samples ends the round with the batch unacknowledged. The
                // lock is released as the break leaves its scope.
                if (!b || b->samples.size() < 16000) break;  // whole seconds, as a backlog goes out
                receipt = shared.kept.mailbox.receipt(*b);
            }
            auto text = assist_wire::audio(seq++, *b, receipt);
            bytes += text.size();
            ++messages;
            std::lock_guard lock(shared.mutex);
            // Takes the place of the service's answer, letting the mailbox move past this batch.
            shared.kept.mailbox.ack(*b);
        }
    }
    const double ours = cpu_self() - c0;
    const double wall = std::chrono::duration<double>(Clock::now() - w0).count();

    const double g0 = cpu_children();
    auto r = test_support::run_shell("gzip -6 -c '" + (dir / "hour.pcm").string() + "' | wc -c");
    const double gzip = cpu_children() - g0;
    std::printf("one hour of 16 kHz PCM (115.2 MB): %zu messages, %.1f MB of text\n", messages, bytes / 1e6);
    std::printf("  ours: %.3f s CPU (%.3f s wall)   gzip -6: %.3f s CPU, %s bytes   ratio %.2f\n", ours, wall, gzip,
                std::string(r.out.begin(), std::find(r.out.begin(), r.out.end(), '\n')).c_str(), ours / gzip);
}

// Plays frames in real time to the fake service and then asks it when each message arrived. The CA
// variable is set before the session starts because the client context looks it up when it is
// asked for.
void live_session(const fs::path& dir, int seconds) {
    auto certs = dir / "certs";
    if (test_support::run_shell((SOURCE / "tests/fakes/make_test_ca.sh").string() + " '" + certs.string() + "'").code)
        return (void)std::printf("no test CA\n");
    ::setenv("NUPI_TEST_CA_FILE", (certs / "ca.pem").c_str(), 1);
    test_support::FakeServer fake(SOURCE / "tests/fakes/fake_server.py",
                                  {"--routes", "assist", "--tls-cert", (certs / "server.pem").string(), "--tls-key",
                                   (certs / "server.key").string()});
    if (!fake.problem().empty()) return (void)std::printf("fake: %s\n", fake.problem().c_str());
    // The fake prints a line of JSON with the port it listens on.
    const std::string base = "https://127.0.0.1:" + std::to_string(nlohmann::json::parse(fake.line())["port"].get<int>());
    const std::string curl = "timeout 30 curl -s --cacert '" + (certs / "ca.pem").string() + "' ";
    // The fake keeps everything from the first frame, so chunk numbers are frame numbers.
    test_support::run_shell(curl + "-X POST --data-binary '{\"from_record\":true}' " + base + "/__fake/assist/config");

    boost::asio::io_context io;
    // Without the guard io.run() could return before the session has queued any work.
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto [sender, reader] = live_copy::channel();
    auto [ctl, rx] = assist_send::ControlChannel::make();
    // Set from the callback on the runner thread. It is captured by reference, so it has to live
    // until that thread is joined.
    std::promise<assist_send::Outcome> done;
    assist_send::run(io, {base, "bench", "m-bench", "fake-assist-token", "", 1}, std::move(reader), std::move(rx),
                     [&](const assist_send::Outcome& o, const std::string&) { done.set_value(o); });
    // Frame times in seconds, indexed by frame number. Subtracting them from the fake's arrival
    // times needs one clock for both processes; on Linux steady_clock is the system-wide monotonic
    // clock.
    std::vector<double> made;
    auto next = Clock::now();
    size_t n = 0;
    for (int i = 0; i < seconds * 50; ++i) {
        live_copy::Frame f;
        for (auto& x : f.samples) x = voice(n++);
        f.at = i * 0.02;
        f.made = Clock::now();
        // Recorded whether or not the channel takes the frame, so that the index stays equal to
        // the frame number.
        made.push_back(std::chrono::duration<double>(f.made.time_since_epoch()).count());
        (void)sender.try_send(f);
        // The deadline moves by a fixed step, so a late wake-up does not push back the frames
        // after it.
        next += 20ms;
        std::this_thread::sleep_until(next);
    }
    { auto gone = std::move(sender); }
    // Dropping the sender just above ended the audio; this waits for the outcome. Only then is the
    // guard released, which lets run() finish and the thread be joined.
    auto o = done.get_future().get();
    work.reset();
    runner.join();

    auto arrivals = nlohmann::json::parse(test_support::run_shell(curl + base + "/__fake/assist/arrivals").out);
    std::vector<double> lat;
    for (auto& a : arrivals) {
        // Every frame of the message, from the moment it was made.
        auto receipt = a[0].get<std::string>();
        // A receipt ends in the first and last frame numbers. For one ending in ":10:14", last is
        // 14, and first is read from "10:14", where stoull stops at the colon. Such a message adds
        // five latencies.
        auto tail = receipt.rfind(':');
        auto last = std::stoull(receipt.substr(tail + 1));
        auto first = std::stoull(receipt.substr(receipt.rfind(':', tail - 1) + 1));
        for (auto c = first; c <= last && c < made.size(); ++c) lat.push_back(a[1].get<double>() - made[c]);
    }
    std::sort(lat.begin(), lat.end());
    // Needs lat sorted. With 200 values, p = 0.5 picks index 100; the min keeps p = 1 inside the
    // vector, and an empty one gives 0.
    auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, size_t(p * lat.size()))]; };
    std::printf("live session of %d s: ended %s, %zu frames, frame made -> message arrived p50 %.1f ms, p95 %.1f ms, "
                "max %.1f ms\n",
                seconds, o.ended.c_str(), lat.size(), pct(0.5) * 1000, pct(0.95) * 1000,
                lat.empty() ? 0.0 : lat.back() * 1000);
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, and 0 leaves the live session out.
    const int live = argc > 1 ? std::atoi(argv[1]) : 300;
    test_support::TempDir dir(fs::temp_directory_path(), "assist-bench-");
    hour_of_messages(dir.path);
    if (live > 0) live_session(dir.path, live);
    return 0;
}
