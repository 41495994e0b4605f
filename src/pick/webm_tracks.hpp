// Whether a WebM file holds sound only, read from its header as far as the
// track list: the recording itself is never read.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace pick {

struct WebmTracks {
  bool audio_only = false;     // at least one track, and every track is audio
  std::uint64_t bytes_read = 0;  // what came off the file, for the benchmark
};

// Reads from `fd` (at its start) through an 8 KiB buffer. Any failure, from
// the system or from the layout, reads "unreadable WebM track metadata".
std::expected<WebmTracks, std::string> webm_tracks(int fd);

}  // namespace pick
