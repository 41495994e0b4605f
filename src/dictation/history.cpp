/*
 * Turns dictation events into one-line JSON records and appends them to the journal, and reads the
 * page's measurements into a Measured. Each record type has its own object_of overload, which
 * line_of picks through the variant. append builds the line before it takes LOCK, then looks the
 * id up in FORGOTTEN, mends a torn tail, writes and syncs, all under the lock. It reports failures
 * as text that names the step that failed.
 */
#include "dictation/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/records.hpp"

namespace dictation::history {
namespace {

using Err = std::unexpected<std::string>;
using base::records::shown;

constexpr std::string_view MEASURED = "struct Measured";
// The order matters: the index of a key here is the place that measured_field takes, and also its
// position in the array form.
constexpr std::string_view MEASURED_KEYS[] = {"waitMs", "cleanup", "tripped", "outcome"};

// Two layers of result: a null is a success holding no text, while a value of another type is the
// error.
std::expected<std::optional<std::string>, std::string> opt_text(const Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return Err(fmt::format("invalid type: {}, expected a string", shown(v)));
  return std::optional<std::string>(v.get<std::string>());
}

// Place 0 is the number waitMs; 1, 2 and 3 are the texts cleanup, tripped and outcome. Both input
// forms end here, so they share the same type checks and error texts.
std::expected<void, std::string> measured_field(Measured& m, std::size_t place, const Json& v) {
  if (place == 0) {
    if (v.is_null()) return {};
    auto u = base::records::Fields::unsigned_of(v, std::numeric_limits<std::uint64_t>::max(), "u64");
    if (!u) return Err(std::move(u.error()));
    m.waitMs = *u;
    return {};
  }
  auto t = opt_text(v);
  if (!t) return Err(std::move(t.error()));
  (place == 1 ? m.cleanup : place == 2 ? m.tripped : m.outcome) = std::move(*t);
  return {};
}

Json null_or(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// The ordered JSON type keeps keys in the order written here. An absent app or bundle is written
// as null, whereas the overloads for Heard, Kept and Became leave an absent key out.
Json object_of(const Said& r) {
  return Json{{"id", r.id},     {"at", r.at},           {"said", r.said},          {"text", r.text},
              {"language", r.language}, {"app", null_or(r.app)}, {"bundle", null_or(r.bundle)}};
}
Json object_of(const Heard& r) {
  Json o{{"id", r.id}, {"at", r.at}, {"heard", r.heard}, {"language", r.language}};
  if (r.transcription) o["transcription"] = *r.transcription;
  return o;
}
Json object_of(const Kept& r) {
  Json o{{"id", r.id}, {"at", r.at}, {"audio", r.audio}, {"ms", r.ms}};
  if (r.user) o["user"] = *r.user;
  return o;
}
Json object_of(const Mark& r) { return Json{{"id", r.id}, {"at", r.at}, {"kind", r.kind}}; }
// The kind is fixed here because Owner has no such field; list::forget recognises these lines by
// it.
Json object_of(const Owner& r) { return Json{{"id", r.id}, {"at", r.at}, {"kind", "owner"}, {"user", r.user}}; }
Json object_of(const Became& r) {
  Json o{{"id", r.id}, {"at", r.at}, {"outcome", r.outcome}};
  if (r.why) o["why"] = *r.why;
  return o;
}
Json object_of(const MeasuredLine& r) {
  const auto& m = r.measured;
  return Json{{"id", r.id},
              {"at", r.at},
              {"kind", "measured"},
              {"waitMs", m.waitMs ? Json(*m.waitMs) : Json(nullptr)},
              {"cleanup", null_or(m.cleanup)},
              {"tripped", null_or(m.tripped)},
              {"outcome", null_or(m.outcome)}};
}

// The explicit return type makes the visitor hand back a reference into the record; without it the
// lambda would return a copy and the reference would dangle.
const std::string& id_of(const Record& r) {
  return std::visit([](const auto& x) -> const std::string& { return x.id; }, r);
}

// The kinds a forgotten id may still write: what the server's deletion needs.
bool kept_after_forget(const Record& r) {
  if (std::holds_alternative<Owner>(r)) return true;
  if (const auto* m = std::get_if<Mark>(&r)) return m->kind == "unsent";
  return false;
}

}  // namespace

// Neither '/' nor '.' passes, so a path built from an accepted id cannot leave the audio folder.
// Bytes of 0x80 and above fail too, which rules out non-ASCII letters.
bool audio_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// The id is pasted in unchecked: callers test it with audio_id_ok first. "a1" gives
// "dictations/a1.ogg".
std::string audio_path(std::string_view id) {
  return fmt::format("{}/{}{}", AUDIO_FOLDER, id, AUDIO_SUFFIX);
}

std::expected<Measured, std::string> read_measured(const Json& v) {
  Measured m;
  if (v.is_array()) {
    // Values go by position and a shorter array leaves the rest absent: [120, null, "x"] sets
    // waitMs to 120 and tripped to "x".
    if (v.size() > 4) return Err(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto r = measured_field(m, i, v[i]); !r) return Err(std::move(r.error()));
    return m;
  }
  if (!v.is_object()) return Err(fmt::format("invalid type: {}, expected {}", shown(v), MEASURED));
  for (std::size_t i = 0; i < 4; ++i) {
    auto it = v.find(std::string(MEASURED_KEYS[i]));
    if (it == v.end()) continue;
    if (auto r = measured_field(m, i, *it); !r) return Err(std::move(r.error()));
  }
  return m;
}

std::expected<Measured, std::string> read_measured_text(std::string_view text) {
  auto v = base::records::parse(text);
  if (!v) return Err(std::move(v.error()));
  return read_measured(*v);
}

// JSON escapes line feeds inside strings, so the one added at the end is the only one and a record
// stays on a single line.
std::string line_of(const Record& r) {
  Json o = std::visit([](const auto& x) { return object_of(x); }, r);
  // Text outside ASCII stays UTF-8; a bad byte from a caller becomes U+FFFD.
  return o.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::expected<void, std::string> append(const std::filesystem::path& folder, const Record& r) {
  std::string line;
  try {
    line = line_of(r);
  } catch (const std::exception& e) {
    return Err(std::string(e.what()));
  }
  std::lock_guard lock(LOCK);
  const std::string& id = id_of(r);
  // list::forget adds an id while it holds LOCK, so a writer either got its line in before the
  // rewrite or finds the id here. Dropping the record counts as success.
  if (!kept_after_forget(r) && FORGOTTEN.has(id)) {
    // A late writer of a forgotten dictation: its audio goes again too.
    if (audio_id_ok(id)) ::unlink((folder / audio_path(id)).c_str());
    return {};
  }
  if (int e = base::make_private_dirs(folder)) return Err(fmt::format("history folder: {}", base::errno_text(e)));
  const auto file = folder / FILE_NAME;
  // Reading is needed as well as appending, because the last byte is inspected below. O_APPEND
  // puts the write at the end of the file whatever the offset.
  base::UniqueFd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return Err(fmt::format("history open: {}", base::errno_text(errno)));
  // A torn last line must not swallow this one: end it first.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err(fmt::format("history open: {}", base::errno_text(errno)));
  if (st.st_size > 0) {
    char last = '\n';
    ssize_t n;
    do n = ::pread(fd.get(), &last, 1, st.st_size - 1);
    while (n < 0 && errno == EINTR);
    if (n < 0) return Err(fmt::format("history read: {}", base::errno_text(errno)));
    // The line feed joins the same buffer, so it goes out with the record. The torn fragment
    // becomes a line of its own, which readers can skip.
    if (n == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  if (int e = base::write_all(fd.get(), line)) return Err(fmt::format("history write: {}", base::errno_text(e)));
  if (::fdatasync(fd.get()) != 0) return Err(fmt::format("history sync: {}", base::errno_text(errno)));
  // Closing can still report a failed write, so its result counts before success is answered.
  if (int e = fd.close()) return Err(fmt::format("history sync: {}", base::errno_text(e)));
  return {};
}

std::string stamp(std::uint64_t ms) {
  const std::uint64_t days = ms / 86400000;
  const std::uint64_t s = (ms / 1000) % 86400;
  const std::uint64_t milli = ms % 1000;
  // Counts days from 1 March of year 0, so that a leap day falls at the end of a counted year.
  // 146097 is the number of days in 400 years. For ms = 0, z is 719468, era 4 and d 135080.
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t d = z % 146097;
  // The corrections take out leap days before dividing by 365. With d = 135080 this is (135080 -
  // 92 + 3 - 0) / 365 = 369, and n becomes 306.
  const std::uint64_t y = (d - d / 1460 + d / 36524 - d / 146096) / 365;
  const std::uint64_t n = d - (365 * y + y / 4 - y / 100);
  // Months count from March as 0. n = 306 gives m = 10 and day 1, so the month is January and the
  // year 369 + 1600 + 1 = 1970.
  const std::uint64_t m = (5 * n + 2) / 153;
  const std::uint64_t day = n - (153 * m + 2) / 5 + 1;
  const std::uint64_t month = m < 10 ? m + 3 : m - 9;
  const std::uint64_t year = y + 400 * era + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, month, day, s / 3600, (s % 3600) / 60,
                     s % 60, milli);
}

std::uint64_t now_ms() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
  // The sign is tested before the cast, which would turn a negative count into a huge one.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace dictation::history
