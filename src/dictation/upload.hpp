// The bookkeeping of the page's upload loop: which dictations are due,
// which server copies must go, and a dictation's audio as base64.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/history.hpp"

namespace dictation::upload {

using history::Json;

inline constexpr std::uint64_t SETTLE_MS = 600000;

// One journal line as the fold reads it; JSON null counts as absent.
struct Line {
  std::string id;
  std::optional<std::string> at, kind, user, heard, said, text, language;
  std::optional<Json> transcription;
  std::optional<std::string> audio;
  std::optional<std::uint64_t> ms;
  std::optional<std::string> outcome;
  std::optional<std::uint64_t> waitMs;
  std::optional<std::string> cleanup, tripped;
};
// Nothing when the line does not read as a Line (not JSON, not an object, a
// value of the wrong type, a key given twice).
std::optional<Line> read_line(std::string_view line);

struct Unsent {
  std::string id, user, saidAt;
  std::optional<std::string> heard, pasted, language;
  std::optional<Json> transcription;
  std::optional<std::uint64_t> ms;
  std::optional<std::string> audio;
  history::Measured measured;
};
struct Undelete {
  std::string id;
  std::optional<std::string> user;
};
struct Pending {
  std::vector<Unsent> unsent;
  std::vector<Undelete> deletes;
  std::optional<std::uint64_t> nextDueMs;
  Json to_json() const;
};

// The journal's whole text, read under the journal's lock; empty when
// there is none.
std::expected<std::string, std::string> read(const std::filesystem::path& folder);
// The fold of the journal at `now` (milliseconds since the epoch). Pure.
Pending pending_in(std::string_view text, std::uint64_t now);
// The audio "dictations/<id>.ogg" as standard base64; nothing when missing.
std::expected<std::optional<std::string>, std::string> sound_in(const std::filesystem::path& folder,
                                                                std::string_view name);
// A stamp of history::stamp's form back to milliseconds.
std::optional<std::uint64_t> parse_stamp(std::string_view text);

}  // namespace dictation::upload
