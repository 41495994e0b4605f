/*
 * Folds the journal into one Entry per dictation, newest first, hands out kept audio and forgets a
 * dictation for good. read gathers raw values per id in a first pass, then settles texts, audio
 * and deletions in a second. audio goes through read, so it obeys the same deletions. forget holds
 * history::LOCK from reading the journal until the id is in FORGOTTEN, the set history::append
 * consults under the same lock.
 */
#include "dictation/list.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/records.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace dictation::list {
namespace {

using Err = std::unexpected<std::string>;

Json null_or(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Points into o, so it is valid only while o lives unchanged. Null stands for a missing key and
// for a value that is not a string.
const std::string* text_at(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// One line as a JSON value, its bad bytes replaced; discarded when it does
// not parse.
Json parse_line(std::string_view line) {
  // A discarded value is not an object, so callers drop it with their is_object test.
  auto j = base::records::parse(base::lossy_utf8(line));
  return j ? std::move(*j) : Json(Json::value_t::discarded);
}

// What the lines of one id said before a text is chosen. Kept in a vector parallel to the entries,
// under the same index.
struct Spoken {
  std::optional<std::string> said, heard, audio;
};

}  // namespace

Json Entry::to_json() const {
  return Json{{"id", id},
              {"at", at},
              {"text", null_or(text)},
              {"heard", null_or(heard)},
              {"language", null_or(language)},
              {"app", null_or(app)},
              {"ms", ms ? Json(*ms) : Json(nullptr)},
              {"audio", audio}};
}

Json to_json(const std::vector<Entry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) out.push_back(e.to_json());
  return out;
}

std::expected<std::vector<Entry>, std::string> read(const std::filesystem::path& folder) {
  auto bytes = base::read_file(folder / history::FILE_NAME);
  if (!bytes) {
    // No journal yet is an empty history, not an error.
    if (bytes.error() == ENOENT) return std::vector<Entry>{};
    return Err(fmt::format("history read: {}", base::errno_text(bytes.error())));
  }
  std::vector<Entry> entries;
  std::vector<Spoken> spoken;
  std::unordered_map<std::string, std::size_t> index;
  std::vector<std::string> deleted;
  std::unordered_set<std::string> deleted_seen;

  each_line(*bytes, [&](std::string_view raw) {
    Json o = parse_line(raw);
    if (!o.is_object()) return;
    const std::string* id = text_at(o, "id");
    if (!id) return;
    if (const std::string* kind = text_at(o, "kind"); kind && *kind == "deleted") {
      // Deletions are only collected here and applied after the last line, because lines of the
      // same id may still follow.
      if (deleted_seen.insert(*id).second) deleted.push_back(*id);
      return;
    }
    // Marks, owners, outcomes and measurements have none of these keys, so they never create an
    // entry by themselves.
    if (!o.contains("said") && !o.contains("heard") && !o.contains("audio")) return;
    auto [it, fresh] = index.try_emplace(*id, entries.size());
    if (fresh) {
      entries.push_back(Entry{.id = *id});
      spoken.emplace_back();
    }
    // Taken only after the push above, which may move the elements.
    Entry& e = entries[it->second];
    Spoken& sp = spoken[it->second];
    // The first time given for an id stays, while texts, language and audio are overwritten by
    // later lines.
    if (e.at.empty())
      if (const std::string* at = text_at(o, "at")) e.at = *at;
    if (const std::string* text = text_at(o, "text")) {
      e.text = *text;
      if (const std::string* said = text_at(o, "said")) sp.said = *said;
      if (const std::string* app = text_at(o, "app")) e.app = *app;
    } else if (const std::string* heard = text_at(o, "heard")) {
      sp.heard = *heard;
    }
    if (const std::string* language = text_at(o, "language")) e.language = *language;
    if (const std::string* audio = text_at(o, "audio")) {
      // The duration belongs to the audio on the same line: a missing or negative one clears what
      // an earlier line set.
      auto ms = o.find("ms");
      if (ms != o.end() && (ms->is_number_unsigned() || (ms->is_number_integer() && ms->get<std::int64_t>() >= 0)))
        e.ms = ms->get<std::uint64_t>();
      else
        e.ms.reset();
      sp.audio = *audio;
    }
  });

  // A "deleted" line removes the id wherever it stands; its audio goes again.
  std::vector<bool> dropped(entries.size(), false);
  for (const auto& id : deleted) {
    if (auto it = index.find(id); it != index.end()) dropped[it->second] = true;
    // The id comes from the journal and may be any text, so it is checked before it becomes a
    // path. A failed removal is ignored, and the next read tries again.
    if (history::audio_id_ok(id)) ::unlink((folder / history::audio_path(id)).c_str());
  }

  std::vector<Entry> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (dropped[i]) continue;
    Entry& e = entries[i];
    const Spoken& sp = spoken[i];
    const std::optional<std::string>& spoken_text = sp.said ? sp.said : sp.heard;
    // Without a final text the spoken words stand in for it and heard stays empty. Otherwise heard
    // is filled only if it differs beyond outer white space: "hello " against "hello" adds
    // nothing.
    if (!e.text) {
      e.text = spoken_text;
    } else if (spoken_text) {
      const auto a = base::trim_unicode(*spoken_text);
      if (!a.empty() && a != base::trim_unicode(*e.text)) e.heard = *spoken_text;
    }
    // Only the path this id would produce is accepted, and audio becomes true only if a regular
    // file stands there now.
    if (sp.audio && history::audio_id_ok(e.id) && *sp.audio == history::audio_path(e.id)) {
      struct stat st {};
      e.audio = ::stat((folder / *sp.audio).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    out.push_back(std::move(e));
  }
  // Entries without a time go last. Times compare as text, which matches their order in the
  // fixed-width form history::stamp writes; equal times fall back to the id so the order stays
  // stable between reads.
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    if (a.at.empty() != b.at.empty()) return b.at.empty();
    if (a.at != b.at) return a.at > b.at;
    return a.id > b.id;
  });
  return out;
}

std::expected<std::string, std::string> audio(const std::filesystem::path& folder, std::string_view id) {
  if (!history::audio_id_ok(id)) return Err(std::string("not a dictation id"));
  auto entries = read(folder);
  if (!entries) return Err(std::move(entries.error()));
  auto it = std::find_if(entries->begin(), entries->end(), [&](const Entry& e) { return e.id == id; });
  if (it == entries->end() || !it->audio) return Err(std::string("this dictation has no kept audio"));
  auto bytes = base::read_file(folder / history::audio_path(id));
  if (!bytes) return Err(fmt::format("audio read: {}", base::errno_text(bytes.error())));
  return std::move(*bytes);
}

std::expected<Forgot, std::string> forget(const std::filesystem::path& folder, std::string_view id,
                                          const std::string& at) {
  if (!history::audio_id_ok(id)) return Err(std::string("not a dictation id"));
  std::lock_guard lock(history::LOCK);
  const auto journal = folder / history::FILE_NAME;
  auto bytes = base::read_file(journal);
  // Unlike in read, a missing journal is an error here, since there is nothing to forget.
  if (!bytes) return Err(fmt::format("history read: {}", base::errno_text(bytes.error())));

  std::string out;
  out.reserve(bytes->size() + 256);
  Forgot answer;
  std::optional<std::string> user;
  bool owner_seen = false;
  // The form a line of this id takes when it is torn and no longer parses.
  const std::string quoted = fmt::format("\"id\":{}", Json(std::string(id)).dump());

  each_line(*bytes, [&](std::string_view raw) {
    bool goes = false;
    Json o = parse_line(raw);
    if (o.is_object()) {
      const std::string* line_id = text_at(o, "id");
      if (line_id && *line_id == id) {
        const std::string* kind = text_at(o, "kind");
        if (kind && *kind == "owner") owner_seen = true;
        // The user is taken only from a line with audio; it may have to outlive that line as an
        // owner record.
        if (o.contains("audio"))
          if (const std::string* u = text_at(o, "user")) user = *u;
        // Owner, unsent and deleted lines stay. An id with only those left counts no line, so
        // forgetting it a second time answers "no such dictation" and leaves the file alone.
        goes = !(kind && (*kind == "owner" || *kind == "unsent" || *kind == "deleted"));
      }
    } else {
      // The closing quote is part of the search, so "abc" does not take a torn line of "abcd" with
      // it.
      goes = raw.find(quoted) != std::string_view::npos;
    }
    if (goes) {
      ++answer.lines;
    } else if (!raw.empty()) {
      // What stays is copied byte for byte.
      out.append(raw);
      out += '\n';
    }
  });
  if (answer.lines == 0) return Err(std::string("no such dictation"));

  const auto sound = folder / history::audio_path(id);
  struct stat st {};
  // The audio goes before the journal is rewritten: if its removal fails, the lines are still
  // there and the call can be repeated. lstat looks at a link itself, and a file that is already
  // gone is no failure.
  if (::lstat(sound.c_str(), &st) == 0 || errno != ENOENT) {
    if (::unlink(sound.c_str()) == 0) answer.audio = true;
    else if (errno != ENOENT) return Err(fmt::format("audio remove: {}", base::errno_text(errno)));
  }

  // The line that named the user has just been dropped, so an owner line carries the name on
  // unless the journal already had one.
  if (user && !owner_seen) out += history::line_of(history::Owner{std::string(id), at, *user});
  out += Json{{"at", at}, {"id", std::string(id)}, {"kind", "deleted"}}.dump() + "\n";

  // The temporary file sits beside the journal, which keeps the rename within one folder.
  auto temp = journal;
  temp += ".forget";
  if (auto r = base::replace_file(journal, out, temp); !r) {
    using Step = base::ReplaceFailure::Step;
    const std::string why = base::errno_text(r.error().err);
    switch (r.error().step) {
      case Step::Sync: return Err(fmt::format("history sync: {}", why));
      case Step::Rename: return Err(fmt::format("history rename: {}", why));
      default: return Err(fmt::format("history rewrite: {}", why));
    }
  }
  // Reached only once the new journal is in place, and still under LOCK, so no append can slip in
  // between.
  history::FORGOTTEN.add(std::string(id));
  return answer;
}

}  // namespace dictation::list
