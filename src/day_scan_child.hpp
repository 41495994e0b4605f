// Whether this process was started as the speech-scan child.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace capture::day_scan {

inline constexpr std::string_view FLAG = "--nupi-scan";

// Reads the process arguments. True when argument 1 is exactly "--nupi-scan":
// the child's job is then done (with a piece named, its one answer line has
// been printed) and the program must end at once with status 0.
bool child();

// The same decision over given arguments (argument 0 is the program),
// printing the answer line to `out`.
bool child_with(std::span<const std::string> args, std::ostream& out);

}  // namespace capture::day_scan
