#pragma once
// The day journal's files: "day.json" replaced whole through "day.json.tmp",
// and an unreadable journal set aside as "day.json.bad-" + epoch ms without
// ever writing over it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace capture::day {

namespace fs = std::filesystem;

inline constexpr std::string_view JOURNAL = "day.json";
inline constexpr std::string_view JOURNAL_TMP = "day.json.tmp";
inline constexpr std::string_view BAD_PREFIX = "day.json.bad-";

// The day's recordings are the user's: theirs only.
inline constexpr unsigned FOLDER_MODE = 0700;
inline constexpr unsigned FILE_MODE = 0600;

// Creates the folder with its missing parents; the ones made here get
// FOLDER_MODE, existing ones are left as they are.
std::expected<void, std::string> make_folders(const fs::path& folder);

// Flushes a folder's entries (after renames inside it). Failures are ignored:
// the renames themselves already happened.
void sync_folder(const fs::path& folder);

// Flushes a file's bytes to the disk.
std::expected<void, std::string> sync_file(const fs::path& file);

// Writes bytes to "day.json.tmp" in one write, flushes it, renames it over
// "day.json" and flushes the folder. The error is the system's text.
std::expected<void, std::string> replace_journal(const fs::path& folder, std::string_view bytes);

// Reads "day.json" whole. The error is the system's text.
std::expected<std::string, std::string> read_journal(const fs::path& folder);

// Moves "day.json" aside as "day.json.bad-<ms>" without replacing anything
// (a taken name gets the next millisecond); when it cannot be renamed, copies
// its bytes to that name instead (created exclusively, flushed). Answers the
// name used, an empty name when there was no "day.json", or the error.
std::expected<std::string, std::string> set_aside(const fs::path& folder, uint64_t now_ms);

}  // namespace capture::day
