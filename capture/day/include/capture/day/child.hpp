#pragma once
// The speech-scan child: the program started again with "--nupi-scan" and
// the path of one finished piece. It decodes the piece, scores both
// channels for speech and prints one JSON line.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/day/packets.hpp"

namespace capture::day_scan {

inline constexpr std::string_view FLAG = "--nupi-scan";

// The child's answer.
struct Scanned {
    std::optional<double> durationSec;
    std::optional<std::vector<int>> left;
    std::optional<std::vector<int>> right;
    std::optional<std::string> why;
};
// One compact line, the four keys always, in this order.
std::string to_line(const Scanned& s);
// A missing key counts as null, other keys are skipped; anything else that
// is not such an object gives none.
std::optional<Scanned> from_line(std::string_view line);

// Decodes and scores one piece; every problem lands in "why".
Scanned scan_file(const std::filesystem::path& path);
// Decoding only: the stereo frames split into channels, or the "why" answer.
struct Decoded {
    std::vector<float> left;
    std::vector<float> right;
    std::optional<Scanned> failed;
};
Decoded decode_file(const std::filesystem::path& path);
// The same over any byte source; `reserve` makes room for a full piece first.
Decoded decode(Packets::Source source, bool reserve = false);
// Scores both channels into the answer (the clean end of the stream).
void run(Scanned& answer, std::span<const float> left, std::span<const float> right);

// Reads the process arguments. True when argument 1 is exactly "--nupi-scan":
// the child's job is then done (with a piece named, its one answer line has
// been printed) and the program must end at once with status 0.
bool child();
// The same decision over given arguments (argument 0 is the program),
// printing the answer line to `out`.
bool child_with(std::span<const std::string> args, std::ostream& out);

// "nupi-scan-" and the process id, in the system's temporary folder.
std::filesystem::path scratch(pid_t pid);

}  // namespace capture::day_scan
