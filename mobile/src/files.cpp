/*
 * Works out which files on disk make up a recording and remembers which recordings had live chunks
 * pushed. A recording's further pieces lie in a "segments" folder beside it, and their numeric
 * names give both their order and their stream numbers. The list of pushed ids lives in process
 * memory behind one mutex, so it starts empty with each run.
 */
#include "mobile/files.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "base/id.hpp"
#include "mobile/text.hpp"

namespace upload {

namespace {

std::optional<std::string> utf8(const fs::path& p) {
  std::string s = p.native();
  if (!mobile::text::valid_utf8(s)) return std::nullopt;
  return s;
}

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Unsigned 32-bit decimal with an optional leading "+".
std::optional<std::uint32_t> number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit sum from overflowing: "4294967295" passes,
    // "4294967296" does not.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::expected<void, std::string> check_stem(const fs::path& path) {
  if (path.has_filename() && base::is_valid_id(path.stem().native())) return {};
  return std::unexpected(path.string() +
                         " cannot be a recording: its name before the extension must hold only letters, digits, "
                         "'.', '_' and '-', must not begin with a dot and is at most 128 bytes");
}

// "/rec/a1.wav" gives "/rec/segments/a1". The stem becomes a folder name, so it has to pass
// check_stem first.
std::optional<fs::path> segments_dir(const fs::path& path) {
  if (!path.has_filename() || !path.has_parent_path()) return std::nullopt;
  if (!check_stem(path)) return std::nullopt;
  return path.parent_path() / "segments" / path.stem();
}

// Answers the recording first, then its numbered pieces in ascending order, or the merged file
// alone when there is one. Only entries with the recording's extension count, in either letter
// case; other names are ignored.
std::expected<std::vector<fs::path>, std::string> pieces_of(const fs::path& path) {
  if (auto ok = check_stem(path); !ok) return std::unexpected(ok.error());
  std::vector<fs::path> alone{path};
  auto ext = utf8(path.extension());
  if (!ext || ext->empty()) return alone;
  std::string want = ascii_lower(*ext);
  auto dir = segments_dir(path);
  if (!dir) return alone;

  auto fail = [&](const std::error_code& ec) {
    return std::unexpected("cannot read the pieces of " + path.string() + ": " + ec.message());
  };
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) {
    // No folder means the recording was never split, which is no error.
    if (ec == std::errc::no_such_file_or_directory) return alone;
    return fail(ec);
  }
  std::vector<std::pair<std::uint32_t, fs::path>> pieces;
  std::optional<fs::path> merged;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& entry = it->path();
    auto e = utf8(entry.extension());
    if (e && ascii_lower(*e) == want) {
      auto stem = utf8(entry.stem());
      if (stem && !stem->empty()) {
        if (*stem == "merged") {
          merged = entry;
        } else if (auto n = number(*stem)) {
          pieces.emplace_back(*n, entry);
        }
      }
    }
  }
  // A failed increment turns the iterator into the end, so the loop stops as if finished; only ec
  // tells a partial listing from a full one.
  if (ec) return fail(ec);
  if (merged) return std::vector<fs::path>{*merged};
  // Numeric order puts 10 after 2, which sorting by name would not.
  std::stable_sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [n, p] : pieces) alone.push_back(std::move(p));
  return alone;
}

// "3.wav" is stream 3 and a name that is no number is stream 0. A merged file has no stream, so
// with_streams leaves it out.
std::optional<std::uint32_t> stream_of(const fs::path& path) {
  if (!path.has_filename()) return std::nullopt;
  auto stem = utf8(path.stem());
  if (!stem) return std::nullopt;
  if (*stem == "merged") return std::nullopt;
  return number(*stem).value_or(0);
}

std::optional<std::string> rerooted(std::string_view path) {
  auto at = path.find("/Library/");
  if (at == std::string_view::npos) return std::nullopt;
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  std::string h = home;
  if (!mobile::text::valid_utf8(h)) return std::nullopt;
  while (!h.empty() && h.back() == '/') h.pop_back();
  // With HOME "/home/me", "/old/Library/x.wav" becomes "/home/me/Library/x.wav". A result equal to
  // the input is dropped, since trying it again would gain nothing.
  std::string out = h + "/" + std::string(path.substr(at + 1));
  if (out == path) return std::nullopt;
  return out;
}

// Part numbers start at 1 and the last part may be short: size 25 with parts of 10 and {1, 3} held
// gives 10 + 5 = 15. Part 4 would start past the end and adds nothing.
std::uint64_t held_bytes(const std::vector<std::uint32_t>& have, std::uint64_t part_size, std::uint64_t size) {
  std::uint64_t sum = 0;
  for (std::uint32_t k : have) {
    if (k < 1) continue;
    std::uint64_t before = k - 1;
    // (k − 1) × part size at or past the end (overflow included) adds nothing.
    if (part_size != 0 && before > (size - 1) / part_size) continue;
    if (size == 0) continue;
    std::uint64_t start = before * part_size;
    sum += std::min<std::uint64_t>(part_size, size - start);
  }
  return sum;
}

}  // namespace upload

namespace live {

std::vector<std::pair<std::uint32_t, fs::path>> with_streams(const std::vector<fs::path>& files) {
  std::vector<std::pair<std::uint32_t, fs::path>> out;
  for (const auto& f : files)
    if (auto s = upload::stream_of(f)) out.emplace_back(*s, f);
  return out;
}

namespace {
std::mutex pushed_lock;
// Callers must hold pushed_lock for as long as they use the reference.
std::vector<std::string>& pushed() {
  static std::vector<std::string> ids;
  return ids;
}
}  // namespace

void remember_pushed(const std::string& id) {
  std::lock_guard lock(pushed_lock);
  auto& ids = pushed();
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return;
  ids.push_back(id);
  // Drops the oldest ids. An id remembered again keeps its old place, so age counts from its first
  // push.
  if (ids.size() > PUSHED_KEEP) ids.erase(ids.begin(), ids.begin() + static_cast<long>(ids.size() - PUSHED_KEEP));
}

void forget_pushed(const std::string& id) {
  std::lock_guard lock(pushed_lock);
  auto& ids = pushed();
  ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
}

// False can also mean that the id was trimmed from the list or pushed in an earlier run.
bool server_holds_chunks(const std::string& id) {
  std::lock_guard lock(pushed_lock);
  auto& ids = pushed();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Returns a copy, made under the lock, so the caller can walk it freely.
std::vector<std::string> pushed_ids() {
  std::lock_guard lock(pushed_lock);
  return pushed();
}

// Only hands out the shared mutex; locking it is up to the caller.
std::mutex& writing() {
  static std::mutex m;
  return m;
}

}  // namespace live
