#pragma once
// The input broker's run: its start-up checks, the request reader and the
// main loop that follows the login1 session and drives the devices and the
// virtual keyboard.

#include <expected>
#include <string>

namespace nupi_input {

// The path the broker must run from.
inline constexpr const char* INSTALLED = "/usr/libexec/nupi-input";

// Writes one line to standard output and flushes; a full pipe is an error.
std::expected<void, std::string> send(const std::string& line);

// The start-up checks and the main loop; nothing when standard input ends.
std::expected<void, std::string> run();

// The program: run(), then status 0, or the "failed" line, the diagnostic
// and status 1.
int main();

}  // namespace nupi_input
