#pragma once
// The parent's side of the speech scan: one child per piece, watched,
// killed when it takes too long, and its answer turned into the piece's
// verdict. Whenever the scan cannot tell, the piece is kept.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>

#include "capture/day/child.hpp"
#include "capture/day/plan.hpp"

namespace capture::day_scan {

struct Options {
    // The program to start; empty: this process's own executable.
    std::filesystem::path program;
    std::chrono::milliseconds limit{180'000};
    // When set and true, the child is killed at the next poll: the program ends.
    const std::atomic<bool>* cancel = nullptr;
};
// The options of this process; test builds read NUPI_TEST_SCAN_PROGRAM and
// NUPI_TEST_SCAN_LIMIT_MS.
Options options();

// Runs the child for one piece and waits for it; none when there is no answer.
std::optional<Scanned> scan(const std::filesystem::path& piece, const Options& opts);
// Deletes the scratch folder of a child with what it holds: only a real
// folder owned by this user, never what a link there points at.
void remove_scratch(pid_t pid);

// The answer's line: the last line of the output that begins with "{".
std::optional<Scanned> last_answer(std::string_view output);

}  // namespace capture::day_scan

namespace capture::day {

struct Judged {
    day_plan::Verdict verdict = day_plan::Verdict::Speech;
    std::optional<double> durationSec;
};

// The verdict rules over an answer; `ogg_sec` of the piece stands in for a
// missing duration.
Judged verdict_of(const std::optional<day_scan::Scanned>& answer, const std::filesystem::path& piece);
Judged judge_file(const std::filesystem::path& piece);
Judged judge_file(const std::filesystem::path& piece, const day_scan::Options& opts);

// The time of the piece's last valid Ogg page, none when it has none.
std::optional<double> ogg_sec(const std::filesystem::path& piece);

}  // namespace capture::day
