// Marks along a cold start, for finding where the start's time goes. Test
// builds write them, one JSON line each ({"mark": NAME, "at_us": wall-clock
// microseconds}), to the file named by NUPI_TEST_START_MARKS; release builds
// compile every call away.
#pragma once

#include <string_view>

namespace shell::start_marks {

#ifdef NUPI_TESTING
inline constexpr std::string_view ENV = "NUPI_TEST_START_MARKS";

// Whether this process writes marks (the variable is set and not empty).
bool on();
// Writes NAME, or NAME:DETAIL when a detail is given, with the time now.
void mark(std::string_view name, std::string_view detail = {});
// A mark the main page sent: {"mark": NAME, "at": wall-clock milliseconds}.
void page_mark(std::string_view message);
// The page's side: navigation start, DOMContentLoaded and the frame after the
// landing screen first showed, sent through the handler `PAGE_HANDLER`.
inline constexpr const char* PAGE_HANDLER = "nupiStartMarks";
const char* page_script();
#else
inline constexpr bool on() { return false; }
inline void mark(std::string_view, std::string_view = {}) {}
#endif

}  // namespace shell::start_marks
