#pragma once
// The piece files of a folder: names that are an unsigned 32-bit decimal
// number (an optional "+", leading zeros allowed) followed by ".ogg".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace capture::day {

// The index a file name spells, or none when it is no piece file's name.
std::optional<uint32_t> piece_index(std::string_view name);

// The folder's piece files in ascending index order; equal indexes keep the
// listing's order. A folder that cannot be listed gives none; an entry that
// cannot be read is skipped; the kind of an entry does not matter.
std::vector<std::pair<uint32_t, std::filesystem::path>> piece_files(const std::filesystem::path& folder);

}  // namespace capture::day
