#pragma once
// Recordings left in the recordings folder: their length and whether they
// were closed properly, read from the file's last Ogg page.

#include <expected>
#include <filesystem>
#include <optional>

#include "capture/error.hpp"

namespace capture::orphans {

struct LastPage {
    double seconds = 0;       // granule position / 48000
    bool end_of_stream = false;
    bool operator==(const LastPage&) const = default;
};

// The last valid page of an Ogg file: none when the file holds none, the I/O
// error when it cannot be opened or read. Reads at most the last 128 KiB.
std::expected<std::optional<LastPage>, Error> last_page(const std::filesystem::path& path);

// Whether the file holds the two Opus header pages and nothing else: a
// recording that never got its first sound. Any other content, a short or
// broken page, or a file that cannot be read answers false.
bool header_only(const std::filesystem::path& path);

}  // namespace capture::orphans
