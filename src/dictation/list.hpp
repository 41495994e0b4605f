// The history list of the main window, its audio, and forgetting one
// dictation.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dictation/history.hpp"

namespace dictation::list {

using history::Json;

struct Entry {
  std::string id, at;
  std::optional<std::string> text, heard, language, app;
  std::optional<std::uint64_t> ms;
  bool audio = false;
  Json to_json() const;
};

// Every dictation of the journal, newest first. Reads without the lock; a
// line that does not read is skipped, a bad byte costs only its own line.
std::expected<std::vector<Entry>, std::string> read(const std::filesystem::path& folder);
Json to_json(const std::vector<Entry>& entries);

// The bytes of a dictation's kept audio, only when the history offers it.
std::expected<std::string, std::string> audio(const std::filesystem::path& folder, std::string_view id);

struct Forgot {
  std::uint64_t lines = 0;
  bool audio = false;
  Json to_json() const { return Json{{"lines", lines}, {"audio", audio}}; }
};

// Rewrites the journal without the dictation's lines (its owner, unsent and
// deleted lines stay), deletes its audio, adds a "deleted" line and marks
// the id forgotten for this run.
std::expected<Forgot, std::string> forget(const std::filesystem::path& folder, std::string_view id,
                                          const std::string& at);

// The journal's lines: split at "\n", a "\r" before it dropped. The last
// piece is a line too when the text does not end in "\n".
template <class F>
void each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    start = end + 1;
  }
}

}  // namespace dictation::list
