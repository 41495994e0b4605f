/*
 * Folds the dictation journal into the work an upload loop has left, and hands out kept audio as
 * base64. read() fetches the journal's text under its lock, and pending_in() passes it line by
 * line through read_line() into one Folded record per dictation id. After the last line, each
 * record is listed as unsent, listed as a delete, held back until it is due, or dropped, and
 * Pending::to_json() gives the result to the page. Nothing is kept between calls, so the order of
 * the lines and the given time decide the result.
 */
#include "dictation/upload.hpp"

#include <unordered_map>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/records.hpp"
#include "base/text.hpp"
#include "dictation/list.hpp"

namespace dictation::upload {
namespace {

using Err = std::unexpected<std::string>;

Json null_or(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }
Json null_or(const std::optional<std::uint64_t>& u) { return u ? Json(*u) : Json(nullptr); }

// False when the value is there but of the wrong type.
bool take_text(const Json& o, const char* key, std::optional<std::string>& into) {
  auto it = o.find(key);
  // A missing key and a null both leave the target untouched and count as fine; only a value of
  // another type fails the line.
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  into = it->get<std::string>();
  return true;
}

bool take_u64(const Json& o, const char* key, std::optional<std::uint64_t>& into) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  // A whole number can be held as signed or unsigned, so both are taken if not negative. A number
  // with a fraction part such as 5.0 is refused.
  if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
    into = it->get<std::uint64_t>();
    return true;
  }
  return false;
}

// What all the lines of one dictation add up to. Most fields stay empty until a line sets them,
// and the rules for which line wins are in pending_in().
struct Folded {
  std::optional<std::uint64_t> ms;
  std::optional<history::Measured> measured;
  std::optional<std::string> user, said_at, heard, pasted, language, audio;
  std::optional<Json> transcription;
  bool finished = false, deleted = false, unsent = false;
};

// A signed decimal piece of a stamp: digits after an optional sign.
std::optional<std::int64_t> piece(std::string_view s) {
  // Only ever given pieces of two to four characters by parse_stamp(), so the sum cannot overflow.
  // A sign without digits gives nothing.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// Days since 1970-01-01. The year is counted from March, so a leap day comes last and does not
// shift the other months. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080;
// 4 * 146097 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2 ? 1 : 0;
  // Division rounds towards zero, so 399 is taken off negative years first to round down and keep
  // yoe between 0 and 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<Line> read_line(std::string_view raw) {
  auto parsed = base::records::parse(base::lossy_utf8(raw));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& o = *parsed;
  Line l;
  std::optional<std::string> id;
  if (!take_text(o, "id", id)) return std::nullopt;
  // A missing id does not fail the line. It becomes empty text, and pending_in() passes over such
  // lines.
  l.id = id.value_or("");
  if (!take_text(o, "at", l.at) || !take_text(o, "kind", l.kind) || !take_text(o, "user", l.user) ||
      !take_text(o, "heard", l.heard) || !take_text(o, "said", l.said) || !take_text(o, "text", l.text) ||
      !take_text(o, "language", l.language) || !take_text(o, "audio", l.audio) || !take_u64(o, "ms", l.ms) ||
      !take_text(o, "outcome", l.outcome) || !take_u64(o, "waitMs", l.waitMs) ||
      !take_text(o, "cleanup", l.cleanup) || !take_text(o, "tripped", l.tripped))
    return std::nullopt;
  // Kept as it stands, whatever its type, since it is only passed on.
  if (auto it = o.find("transcription"); it != o.end() && !it->is_null()) l.transcription = *it;
  return l;
}

Json Pending::to_json() const {
  // Made an array explicitly, because a default Json is null and an empty list has to come out as
  // [].
  Json u = Json::array();
  for (const auto& x : unsent)
    u.push_back(Json{{"id", x.id},
                     {"user", x.user},
                     {"saidAt", x.saidAt},
                     {"heard", null_or(x.heard)},
                     {"pasted", null_or(x.pasted)},
                     {"language", null_or(x.language)},
                     {"transcription", x.transcription ? *x.transcription : Json(nullptr)},
                     {"ms", null_or(x.ms)},
                     {"audio", null_or(x.audio)},
                     {"waitMs", null_or(x.measured.waitMs)},
                     {"cleanup", null_or(x.measured.cleanup)},
                     {"tripped", null_or(x.measured.tripped)},
                     {"outcome", null_or(x.measured.outcome)}});
  Json d = Json::array();
  for (const auto& x : deletes) d.push_back(Json{{"id", x.id}, {"user", null_or(x.user)}});
  return Json{{"unsent", std::move(u)}, {"deletes", std::move(d)}, {"nextDueMs", null_or(nextDueMs)}};
}

std::expected<std::string, std::string> read(const std::filesystem::path& folder) {
  std::lock_guard lock(history::LOCK);
  auto bytes = base::read_file(folder / history::FILE_NAME);
  if (bytes) return std::move(*bytes);
  // A journal that does not exist yet is an empty one, not an error, so there is simply nothing
  // pending.
  if (bytes.error() == ENOENT) return std::string();
  return Err(fmt::format("history read: {}", base::errno_text(bytes.error())));
}

Pending pending_in(std::string_view text, std::uint64_t now) {
  std::vector<std::string> ids;
  std::vector<Folded> folded;
  std::unordered_map<std::string, std::size_t> index;
  list::each_line(text, [&](std::string_view raw) {
    auto line = read_line(raw);
    // An unreadable line is skipped by itself and the fold goes on with the next.
    if (!line || line->id.empty()) return;
    // The value offered is the index the next record will get. An id seen before keeps its old
    // index, so ids and folded stay in step.
    auto [it, fresh] = index.try_emplace(line->id, folded.size());
    if (fresh) {
      ids.push_back(line->id);
      folded.emplace_back();
    }
    // Taken only after emplace_back, which may move the records and would leave an earlier
    // reference dangling.
    Folded& f = folded[it->second];
    Line& l = *line;
    if (l.transcription) f.transcription = std::move(l.transcription);
    if (!l.kind) {
      if (l.heard) {
        // The first heard line counts, and later ones do not replace it. A line without a time
        // stores an empty one, which counts as set, so only a said line with its own time can
        // still correct it.
        if (!f.heard) f.heard = l.heard;
        if (!f.said_at) f.said_at = l.at.value_or("");
      }
      if (l.said) {
        // A said line overrides what earlier lines gave for the heard text and the time, but it
        // keeps the old time if it has none itself.
        f.heard = l.said;
        f.pasted = l.text;
        if (l.at) f.said_at = l.at;
      }
      if (l.audio) {
        f.audio = l.audio;
        // The length goes with its audio, so it is replaced even when this line has none. The user
        // here is only a fallback for an earlier one.
        f.ms = l.ms;
        if (!f.user) f.user = l.user;
        if (!f.said_at) f.said_at = l.at.value_or("");
      }
      if (l.language) f.language = l.language;
      return;
    }
    const std::string& kind = *l.kind;
    if (kind == "owner") f.user = l.user;
    else if (kind == "unsent") f.unsent = true;
    else if (kind == "deleted") {
      f.deleted = true;
      // Only an unsent line that comes after the last deleted line may settle the delete, so an
      // older one is forgotten here.
      f.unsent = false;
    } else if (kind == "gone" || kind == "refused" || kind == "uploaded") f.finished = true;
    else if (kind == "measured") f.measured = history::Measured{l.waitMs, l.cleanup, l.tripped, l.outcome};
  });

  Pending p;
  // The times are unsigned, so a moment earlier than SETTLE_MS is held at 0 instead of wrapping
  // round to a huge one.
  const std::string cutoff = history::stamp(now < SETTLE_MS ? 0 : now - SETTLE_MS);
  // Entries were made in the order of their first lines.
  for (std::size_t i = 0; i < folded.size(); ++i) {
    Folded& f = folded[i];
    if (f.deleted) {
      // A delete stays listed until an unsent line follows it, even when the dictation was already
      // finished or has no user.
      if (!f.unsent) p.deletes.push_back(Undelete{ids[i], f.user});
      continue;
    }
    if (!f.user || f.finished) continue;
    if (!f.said_at || f.said_at->empty()) continue;
    // Stamps have a fixed width with the largest unit first, so comparing them as text compares
    // their times. A measured dictation does not wait. One said at 1000000 and looked at when now
    // is 1300000 is newer than the cutoff of 700000, so it is held and falls due at 1600000.
    if (!f.measured && *f.said_at > cutoff) {
      if (auto at = parse_stamp(*f.said_at)) {
        const std::uint64_t due = *at + SETTLE_MS;
        if (!p.nextDueMs || due < *p.nextDueMs) p.nextDueMs = due;
      }
      continue;
    }
    p.unsent.push_back(Unsent{.id = ids[i],
                              .user = *f.user,
                              .saidAt = *f.said_at,
                              .heard = f.heard,
                              .pasted = f.pasted,
                              .language = f.language,
                              .transcription = f.transcription,
                              .ms = f.ms,
                              .audio = f.audio,
                              .measured = f.measured.value_or(history::Measured{})});
  }
  return p;
}

std::expected<std::optional<std::string>, std::string> sound_in(const std::filesystem::path& folder,
                                                                std::string_view name) {
  // Only a kept audio file: the same folder holds the pages' storage.
  constexpr std::string_view prefix = "dictations/";
  // The length check comes before substr, since a short name whose prefix and suffix overlap would
  // make the subtraction wrap. It also demands at least one character of id.
  bool ok = name.starts_with(prefix) && name.ends_with(history::AUDIO_SUFFIX) &&
            name.size() > prefix.size() + history::AUDIO_SUFFIX.size() &&
            history::audio_id_ok(name.substr(prefix.size(), name.size() - prefix.size() - history::AUDIO_SUFFIX.size()));
  if (!ok) return Err(fmt::format("not a path inside the history: {}", name));
  auto bytes = base::read_file(folder / std::string(name));
  if (!bytes) {
    // A missing file is a success without a value, so the caller can tell it from a file that
    // could not be read.
    if (bytes.error() == ENOENT) return std::optional<std::string>{};
    return Err(fmt::format("sound read: {}", base::errno_text(bytes.error())));
  }
  return std::optional<std::string>(base::base64(*bytes));
}

std::optional<std::uint64_t> parse_stamp(std::string_view t) {
  if (t.size() != 24 || t[23] != 'Z') return std::nullopt;
  // The offsets step over the separators of a stamp like 1970-01-02T00:00:01.500Z, which comes out
  // as (86400 + 1) * 1000 + 500 = 86401500.
  auto year = piece(t.substr(0, 4)), month = piece(t.substr(5, 2)), day = piece(t.substr(8, 2)),
       hour = piece(t.substr(11, 2)), minute = piece(t.substr(14, 2)), second = piece(t.substr(17, 2)),
       milli = piece(t.substr(20, 3));
  if (!year || !month || !day || !hour || !minute || !second || !milli) return std::nullopt;
  const std::int64_t days = days_from_civil(*year, *month, *day);
  const std::int64_t ms = (days * 86400 + *hour * 3600 + *minute * 60 + *second) * 1000 + *milli;
  // A time before 1970 has no unsigned form and would turn into a huge number.
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

}  // namespace dictation::upload
