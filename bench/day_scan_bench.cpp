// The speech-scan child on one five-minute piece: wall time and peak memory
// of the whole child, then its decoding alone beside `opusdec --float` on the
// same file, in one run. Speech from espeak-ng loops on the left, a 440 Hz
// tone plays on the right.
//
//   build/<dir>/bench/day_scan_bench [RUNS]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "capture/day/child.hpp"
#include "piece_fixture.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Wall seconds, CPU seconds and peak resident kilobytes of one child.
struct Ran {
    double wall = 0, cpu = 0;
    long rss = 0;
};
// Starts the scan child with its standard output on a pipe, collects all it prints into `line`,
// then reaps it for its resource figures. If no pipe can be made, the result is all zeros and
// `line` is left as it was.
Ran run_child(const fs::path& piece, std::string& line) {
    int out[2];
    if (::pipe(out) != 0) return {};
    const auto t = Clock::now();
    // In the child, _exit skips the flush of stdio buffers copied from the parent, which could
    // print the parent's pending text twice. Code 127 marks a program that could not be started.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execl(NUPI_SCAN_CHILD, NUPI_SCAN_CHILD, "--nupi-scan", piece.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its own write end by now, or the read would never see the end of the
    // output. Reading to the end comes before the wait, because a child that fills the pipe blocks
    // until someone reads and would never exit.
    char buf[65536];
    ssize_t n;
    line.clear();
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) line.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    // wait4 gives the usage of this one child. The running total over all children would add up
    // CPU time from run to run and keep the highest peak of them all.
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    const auto sec = [](timeval v) { return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) / 1e6; };
    // The wall time is taken after the child is reaped, so it covers fork, program start, scan and
    // exit. CPU time is user plus system.
    return {since(t), sec(ru.ru_utime) + sec(ru.ru_stime), ru.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    // A writable array, since mkdtemp puts the final name in place of the X's.
    char tmpl[] = "/tmp/day-scan-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    namespace fx = capture::day_fixture;
    auto words = fx::speech(dir, "the quarterly meeting starts now, please share your screen");
    if (words.empty()) {
        std::fprintf(stderr, "espeak-ng and sox are needed\n");
        return 1;
    }
    const auto piece = fx::write_piece(dir / "p", 14'400'000, fx::looped(words), fx::tone(440.0));
    std::printf("piece: %s, %ju bytes, 300 s\n", piece.c_str(), static_cast<uintmax_t>(fs::file_size(piece)));

    for (int i = 0; i < runs; ++i) {
        std::string line;
        const Ran r = run_child(piece, line);
        // Takes the first line of the output. Without a newline, find gives npos and substr keeps
        // the whole text.
        auto s = capture::day_scan::from_line(line.substr(0, line.find('\n')));
        // A run of 2 s wall prints as 150 x real time. The scores are read only when the answer
        // carries no `why`; otherwise that text is printed, or "no answer" when the line did not
        // parse. The formatted string is a temporary that lives until printf returns, so its c_str
        // holds.
        std::printf("child run %d: %.2f s wall (%.0f x real time), %.2f s CPU, peak %.1f MB, %s\n", i + 1, r.wall,
                    300.0 / r.wall, r.cpu, static_cast<double>(r.rss) / 1024.0,
                    s && !s->why ? fmt::format("{} + {} scores", s->left->size(), s->right->size()).c_str()
                                 : (s && s->why ? s->why->c_str() : "no answer"));
    }
    // Decodes inside this process, so our figure has no program start in it, while the opusdec
    // figure includes its shell and start. Both read the same file, and opusdec's output goes to
    // /dev/null so that no disk write is timed.
    for (int i = 0; i < runs; ++i) {
        auto t = Clock::now();
        auto d = capture::day_scan::decode_file(piece);
        const double ours = since(t);
        t = Clock::now();
        const int rc = std::system(fmt::format("opusdec --quiet --float '{}' /dev/null", piece.string()).c_str());
        const double theirs = since(t);
        std::printf("decode run %d: ours %.3f s (%zu frames), opusdec --float %.3f s%s\n", i + 1, ours, d.left.size(),
                    theirs, rc == 0 ? "" : " (opusdec failed)");
    }
    fs::remove_all(dir);
    return 0;
}
