// The dictation journal "dictations.jsonl": one JSON line per event of a
// dictation, appended durably by the one writer below.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace dictation::history {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view FILE_NAME = "dictations.jsonl";
inline constexpr std::string_view AUDIO_FOLDER = "dictations";
inline constexpr std::string_view AUDIO_SUFFIX = ".ogg";

// 1 to 64 bytes of ASCII letters, digits, '-' and '_': only such an id may
// name an audio file.
bool audio_id_ok(std::string_view id);
// "dictations/" + id + ".ogg", relative to the history folder.
std::string audio_path(std::string_view id);

// The page's measurements of one settled dictation.
struct Measured {
  std::optional<std::uint64_t> waitMs;
  std::optional<std::string> cleanup, tripped, outcome;
  bool operator==(const Measured&) const = default;
};
// From the page's object (or its array form of at most four values); a
// missing or null key is absent, unknown keys are ignored.
std::expected<Measured, std::string> read_measured(const Json& v);
// From JSON text: a key given twice is refused as well.
std::expected<Measured, std::string> read_measured_text(std::string_view text);

struct Said {
  std::string id, at, said, text, language;
  std::optional<std::string> app, bundle;
};
struct Heard {
  std::string id, at, heard, language;
  std::optional<Json> transcription;
};
struct Kept {
  std::string id, at, audio;
  std::uint64_t ms = 0;
  std::optional<std::string> user;
};
struct Mark {
  std::string id, at, kind;  // "gone", "unsent", "refused" or "uploaded"
};
struct Owner {
  std::string id, at, user;
};
struct Became {
  std::string id, at, outcome;
  std::optional<std::string> why;
};
struct MeasuredLine {
  std::string id, at;
  Measured measured;
};

using Record = std::variant<Said, Heard, Kept, Mark, Owner, Became, MeasuredLine>;

// The compact line with its line feed.
std::string line_of(const Record& r);

// Orders every change of the journal and every whole read under it.
inline std::mutex LOCK;

// Ids forgotten since the program started; taken only inside LOCK.
struct Forgotten {
  std::mutex mutex;
  std::set<std::string, std::less<>> ids;
  bool has(std::string_view id) {
    std::lock_guard lock(mutex);
    return ids.find(id) != ids.end();
  }
  void add(std::string id) {
    std::lock_guard lock(mutex);
    ids.insert(std::move(id));
  }
};
inline Forgotten FORGOTTEN;

// Appends one line to the journal under `folder`, flushed to disk before it
// answers. A journal that does not end in a line feed (a line torn by a
// crash or a full disk) gets one first.
std::expected<void, std::string> append(const std::filesystem::path& folder, const Record& r);

// YYYY-MM-DDTHH:MM:SS.mmmZ in UTC.
std::string stamp(std::uint64_t ms);
// The wall clock in milliseconds since the epoch; 0 before it.
std::uint64_t now_ms();

}  // namespace dictation::history

namespace dictation::upload {
using MeasuredLine = history::MeasuredLine;
}
