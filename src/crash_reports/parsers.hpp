// The two readers of operating-system crash reports: the text of one report
// becomes a short summary and a build label, or nothing when it is not a
// crash of our release build. Every copied value passes `field`, so no path
// or e-mail address leaves the machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/records.hpp"

namespace crash_reports {

struct Summary {
  std::string detail;  // lines joined with "\n"
  std::string build;
  bool operator==(const Summary&) const = default;
};

inline constexpr std::size_t FIELD_LIMIT = 160;
inline constexpr std::size_t FRAME_LIMIT = 12;
inline constexpr std::size_t TEXT_LINE_LIMIT = 20;
inline constexpr std::size_t MAC_DETAIL_LIMIT = 3400;  // characters

// macOS reports: the plain-text ".crash" form, or the two-object ".ips" form.
std::optional<Summary> mac(std::string_view text);
// Windows Error Reporting "Report.wer" (already decoded from UTF-16).
std::optional<Summary> wer(std::string_view text);

// "[omitted]" for anything holding "/", "@" or "\"; else only letters,
// digits and " ._:-+()[]<>!", at most 160 of them.
std::string field(std::string_view value);
// Appends a line per frame of a JSON frame list, at most 12.
void frames(std::vector<std::string>& lines, const base::records::Json* list);
// One of our two bundle identifiers.
bool bundle(std::string_view identifier);
// Three or four unsigned 32-bit numbers whose third is not 0.
bool release_version(std::string_view version);

}  // namespace crash_reports
