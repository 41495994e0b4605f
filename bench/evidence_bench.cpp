// Figures of the orphan scan and the level meters.
//   evidence_bench scan FOLDER [FILES] [HOURS]
//     writes FILES recordings of HOURS each (40 kbit/s stereo Opus, the last
//     one in ten cut off as a kill leaves it), then times orphans::scan cold
//     and warm, and opusinfo over the same files in the same run.
//   evidence_bench meters SECONDS   (under tests/harness/with-pulse)
//     three meters asked every 100 ms: the p99 of one mic_levels call and
//     the process's CPU, then three parec of the same sources for as long.
#include <fcntl.h>
#include <opus/opus.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/linux/meters.hpp"
#include "capture/ogg_writer.hpp"
#include "capture/session/orphans.hpp"

// Holds two benchmarks behind one command line, each setting the project's code beside a
// command-line tool in the same run. The scan side fills a folder with synthetic recordings,
// reusing those already there, and then times passes over it. The meters side runs inside this
// process and is charged the process's own CPU, while the parec children are read from /proc.
// Durations come from the steady clock; the system clock only supplies the time handed to the
// scan.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// RUSAGE_SELF sums all threads of the process, so work done on background threads is counted along
// with the calling thread's.
double cpu_self() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

double cpu_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> f;
    size_t at = close + 2;
    while (at < s.size()) {
        auto sp = s.find(' ', at);
        // When no space is left, sp is npos and substr takes the rest of the line; the loop then
        // stops.
        f.push_back(s.substr(at, sp - at));
        if (sp == std::string::npos) break;
        at = sp + 1;
    }
    // utime and stime are fields 14 and 15; f[0] is field 3.
    return f.size() > 12 ? (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK)) : 0;
}

// Encodes five consecutive 20 ms frames of a 440 Hz tone and returns only the last, past the
// encoder's first frames. At a constant 40 kbit/s a frame takes 40000 * 0.02 / 8 = 100 bytes.
std::vector<uint8_t> one_packet() {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(40000));
    opus_encoder_ctl(enc, OPUS_SET_VBR(0));
    std::vector<float> pcm(960 * 2);
    std::vector<uint8_t> out(1500);
    opus_int32 n = 0;
    for (int k = 0; k < 5; ++k) {
        // k * 960 + i continues the sample count across frames, so the sine has no jump at their
        // borders. Both channels get the same value.
        for (int i = 0; i < 960; ++i) pcm[2 * i] = pcm[2 * i + 1] = 0.3f * std::sin(2 * M_PI * 440 * (k * 960 + i) / 48000.0);
        n = opus_encode_float(enc, pcm.data(), 960, out.data(), static_cast<opus_int32>(out.size()));
    }
    opus_encoder_destroy(enc);
    // Opus reports errors as negative numbers; the floor of 1 keeps the resize from seeing one.
    out.resize(static_cast<size_t>(std::max(n, 1)));
    return out;
}

int scan_bench(const fs::path& dir, int files, double hours) {
    fs::create_directories(dir);
    auto pkt = one_packet();
    // Fifty packets of 20 ms make a second, so one hour is 180000 packets.
    const uint64_t packets = static_cast<uint64_t>(hours * 3600 * 50);
    auto t = Clock::now();
    for (int i = 0; i < files; ++i) {
        auto p = dir / ("r" + std::to_string(1000 + i) + ".ogg");
        // Existing files are kept whatever their length, so a repeated run skips the writing.
        // Another HOURS value needs a fresh folder to take effect.
        if (fs::exists(p)) continue;
        auto f = capture::container::BufferedFile::open(p, capture::container::BufferedFile::Open::Truncate);
        auto w = capture::container::OggWriter::with_serial(std::move(*f), capture::container::BASE_SERIAL);
        // The position passed is the sample count at the packet's end, hence k from 1: packet 50
        // ends at 48000, one second.
        for (uint64_t k = 1; k <= packets; ++k) (void)w->packet(pkt, k * 960);
        // Files 9, 19, 29 and so on are never finished, which makes 20 of the default 200.
        if (i % 10 != 9) (void)w->finish(packets * 960);
    }
    std::printf("wrote %d files of %.1f h (%.1f MB each) in %.1f s\n", files, hours,
                static_cast<double>(fs::file_size(dir / "r1000.ogg")) / 1e6, ms_since(t) / 1000);
    // The added minute makes files written just now look at least 60 s old to the scan.
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + 60;

    // Cold: the page cache holds none of the files' ends (best effort).
    (void)std::system("sync; echo 1 > /proc/sys/vm/drop_caches 2>/dev/null");
    // The sync comes first because drop_caches frees only clean pages. Without the right to write
    // there, the first pass runs on cached data.
    t = Clock::now();
    auto first = capture::orphans::scan(dir, {}, now);
    double cold = ms_since(t);
    std::vector<double> warm;
    for (int i = 0; i < 10; ++i) {
        t = Clock::now();
        (void)capture::orphans::scan(dir, {}, now);
        warm.push_back(ms_since(t));
    }
    std::sort(warm.begin(), warm.end());
    std::printf("orphans::scan: %zu files; cold %.1f ms, warm median %.1f ms, max %.1f ms\n",
                first ? first->files.size() : 0, cold, warm[warm.size() / 2], warm.back());

    // Starts one opusinfo per file, so its figure includes that many process starts, whereas the
    // scan runs in this process.
    const std::string cmd = "for f in '" + dir.string() + "'/*.ogg; do opusinfo \"$f\" >/dev/null 2>&1; done";
    t = Clock::now();
    (void)std::system(cmd.c_str());
    double info = ms_since(t);
    std::printf("opusinfo over the same files (warm): %.1f ms; scan is %.0fx faster warm\n", info,
                info / warm[warm.size() / 2]);
    return 0;
}

// Only stdout is discarded, so a child's error messages stay visible. Gives -1 when the program
// cannot be started.
pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

int meters_bench(int seconds) {
    (void)std::system("pactl load-module module-remap-source source_name=bench_mic master=fake_mic >/dev/null");
    const std::vector<std::string> uids = {"fake_mic", "quiet_mic", "bench_mic"};
    auto meters = std::make_shared<capture::levels::Meters>();
    (void)meters->ask(uids);
    // The first ask and this pause fall before cpu0 is read, which keeps the meters' start-up out
    // of the figures.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> calls;
    const double cpu0 = cpu_self();
    auto end = Clock::now() + std::chrono::seconds(seconds);
    auto t_all = Clock::now();
    while (Clock::now() < end) {
        auto t = Clock::now();
        (void)meters->ask(uids);
        calls.push_back(ms_since(t));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // CPU and span are read before the empty ask, so its cost is not charged to the meters.
    const double meter_cpu = cpu_self() - cpu0;
    const double span = ms_since(t_all) / 1000;
    (void)meters->ask({});
    std::sort(calls.begin(), calls.end());
    // The p99 index is n * 99 / 100 in integers: 594 for 600 calls, and below n for any non-empty
    // set.
    std::printf("mic_levels with 3 meters: %zu calls, median %.3f ms, p99 %.3f ms, max %.3f ms\n", calls.size(),
                calls[calls.size() / 2], calls[calls.size() * 99 / 100], calls.back());

    std::vector<pid_t> parec;
    for (const auto& u : uids)
        parec.push_back(spawn({"parec", "--raw", "--format=float32le", "--rate=48000", "--latency-msec=20",
                               "--device=" + u}));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Baselines are taken after the pause, so parec's start-up is left out just as the meters'
    // was.
    std::vector<double> before;
    for (pid_t p : parec) before.push_back(cpu_of(p));
    auto t = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double parec_span = ms_since(t) / 1000;
    double parec_cpu = 0;
    for (size_t i = 0; i < parec.size(); ++i) parec_cpu += cpu_of(parec[i]) - before[i];
    for (pid_t p : parec) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
    }
    // Each CPU sum is divided by its own measured span before comparing: 0.6 s and 1.2 s over 60 s
    // give 1 %, 2 % and a ratio of 0.5. The 1e-9 floor avoids dividing by zero when parec used
    // less than a clock tick.
    std::printf("CPU: 3 meters %.2f%% of a core, 3 parec %.2f%%; ratio %.2f\n", 100 * meter_cpu / span,
                100 * parec_cpu / parec_span, (meter_cpu / span) / std::max(parec_cpu / parec_span, 1e-9));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "scan")
        return scan_bench(argv[2], argc > 3 ? std::atoi(argv[3]) : 200, argc > 4 ? std::atof(argv[4]) : 1.0);
    // A mode given without its argument matches neither test and ends in the usage text with
    // status 2.
    if (argc >= 3 && std::string(argv[1]) == "meters") return meters_bench(std::atoi(argv[2]));
    std::fprintf(stderr, "usage: %s scan FOLDER [FILES] [HOURS] | meters SECONDS\n", argv[0]);
    return 2;
}
