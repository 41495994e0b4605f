// The files that make up one recording, their stream numbers, and the
// process-wide memory of recordings whose live chunks the service holds.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace upload {

namespace fs = std::filesystem;

// The stem of a recording's file names its pieces folder, so it must be an
// id: a stem such as "." or ".." would name the segments folder itself or
// the folder above it.
std::expected<void, std::string> check_stem(const fs::path& path);

// "segments"/<stem> beside the path; nothing without a file name, a parent
// or a stem that passes check_stem. Does not look at the disk.
std::optional<fs::path> segments_dir(const fs::path& path);

// The recording file alone, the file then its numbered pieces by number, or
// the merged file alone. Fails when the stem is no id (check_stem, nothing
// read) and when the pieces folder exists and cannot be read: "cannot read
// the pieces of {path}: {error}". Blocks.
std::expected<std::vector<fs::path>, std::string> pieces_of(const fs::path& path);

// The number the stem spells, 0 for other stems, nothing for "merged" or a
// path without a UTF-8 stem.
std::optional<std::uint32_t> stream_of(const fs::path& path);

// A stored path under "/Library/" moved below $HOME; nothing when that
// changes nothing.
std::optional<std::string> rerooted(std::string_view path);

// Bytes of the listed parts (numbered from 1) of a file of `size` bytes.
std::uint64_t held_bytes(const std::vector<std::uint32_t>& have, std::uint64_t part_size, std::uint64_t size);

}  // namespace upload

namespace live {

namespace fs = std::filesystem;

// The files of a live push with their stream numbers, in list order.
std::vector<std::pair<std::uint32_t, fs::path>> with_streams(const std::vector<fs::path>& files);

constexpr std::size_t PUSHED_KEEP = 20;
void remember_pushed(const std::string& id);
void forget_pushed(const std::string& id);
bool server_holds_chunks(const std::string& id);
std::vector<std::string> pushed_ids();  // oldest first

// Keeps a push and the finish of a pushed recording apart. Bodies run on
// blocking threads, so a plain mutex serves.
std::mutex& writing();

}  // namespace live
