// A meeting recording on the harness's sound server, once alone and once
// with speech scans of a five-minute piece running back to back beside it:
// the late, lost and gap figures of its stop report, side by side.
//
//   tests/harness/with-pulse build/<dir>/bench/day_late_bench [SECONDS]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "capture/day/scan.hpp"
#include "capture/linux/capture.hpp"
#include "capture/session/session.hpp"
#include "piece_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace fx = capture::day_fixture;

// Records once for the given time and prints one line of figures. A null piece means no scans run
// beside it. A failed start or stop is reported on stderr and ends just this recording, so main
// still goes on to the next.
void record(const fs::path& dir, double seconds, const fs::path* piece) {
    capture::session::Session session(capture::capture_state(), dir / "recordings",
                                      std::make_shared<capture::linux::PulseCapturer>());
    capture::session::StartRequest req;
    req.meeting_id = piece ? "with-scans" : "alone";
    req.mic_uid = "fake_mic";
    req.output_uid = "meeting";
    if (auto r = session.start_capture(req); !r) {
        std::fprintf(stderr, "start: %s\n", r.error().text().c_str());
        return;
    }
    // Ends the scanner's loop and is also the cancel flag of the scan in progress, so the join
    // below need not wait for a whole piece to be scanned.
    std::atomic<bool> done{false};
    std::atomic<int> scans{0};
    // Stays without a thread in the run alone, which is why the join asks joinable first.
    std::thread scanner;
    if (piece) {
        scanner = std::thread([&] {
            const capture::day_scan::Options opts{.program = NUPI_SCAN_CHILD, .cancel = &done};
            while (!done) {
                if (capture::day_scan::scan(*piece, opts)) ++scans;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // The recording stops before the scans do, so that they load the machine up to its last
    // moment.
    auto stopped = session.stop_now();
    done = true;
    // Must come before any return below: the thread uses this function's locals, and destroying a
    // thread that is still joinable ends the program.
    if (scanner.joinable()) scanner.join();
    if (!stopped) {
        std::fprintf(stderr, "stop: %s\n", stopped.error().text().c_str());
        return;
    }
    const auto& s = *stopped;
    std::printf("%-10s %6.1f s recorded, late mic %.3f s, late meeting %.3f s, lost %.3f s, gaps %u, "
                "stalls %u, scans finished %d\n",
                piece ? "with scans" : "alone", s.file_duration_sec, s.mic_late_sec, s.sys_late_sec, s.lost_sec, s.gaps,
                s.stalls, scans.load());
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("PULSE_SERVER")) {
        std::fprintf(stderr, "run under tests/harness/with-pulse\n");
        return 2;
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    fx::TempDir tmp;
    auto words = fx::speech(tmp.path, "the quarterly meeting starts now, please share your screen");
    // Five minutes: 14,400,000 samples / 300 s is 48,000 a second. The speech loops to fill the
    // piece. It is made before either recording, so that work disturbs neither.
    const auto piece = fx::write_piece(tmp.path / "p", 14'400'000, fx::looped(words), fx::tone(440.0));
    // The run alone comes first as the baseline; each run has its own folder.
    record(tmp.path / "a", seconds, nullptr);
    record(tmp.path / "b", seconds, &piece);
    return 0;
}
