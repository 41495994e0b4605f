/*
 * Holds the text rules for early words, languages and context terms. The trimming and counting
 * helpers walk UTF-8 through scalar_at, so white space is recognised beyond ASCII and the length
 * limits count characters, not bytes. Malformed bytes are stepped over one at a time, so each walk
 * moves forward and ends.
 */
#include <algorithm>

#include "dictate/stream/stream.hpp"

namespace dictate::stream {

namespace {

// One scalar value of UTF-8 text from `at`, and its length in bytes. A byte
// that starts no valid sequence counts as one character of its own.
std::pair<char32_t, std::size_t> scalar_at(std::string_view s, std::size_t at) {
  // `at` must lie inside the text; the loops that call this check it first.
  auto b = static_cast<unsigned char>(s[at]);
  // The leading bits give the length: 0xD0 shifted right by 5 is 6, so two bytes. A stray
  // continuation byte gives 0.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || at + n > s.size()) return {0xFFFD, 1};
  // Drops the length bits: for "н", bytes D0 BD, 0xD0 leaves 0x10, and the loop adds 0x3D to make
  // 0x43D.
  char32_t c = n == 1 ? b : (b & (0x7F >> n));
  for (std::size_t i = 1; i < n; ++i) {
    auto t = static_cast<unsigned char>(s[at + i]);
    if ((t >> 6) != 2) return {0xFFFD, 1};
    c = (c << 6) | (t & 0x3F);
  }
  return {c, n};
}

// Unicode's White_Space property.
bool white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  std::size_t at = 0;
  while (at < s.size()) {
    auto [c, n] = scalar_at(s, at);
    if (!white(c)) break;
    at += n;
  }
  return s.substr(at);
}

std::size_t characters(std::string_view s) {
  std::size_t count = 0;
  // "нупи" takes eight bytes but counts as 4.
  for (std::size_t at = 0; at < s.size(); ++count) at += scalar_at(s, at).second;
  return count;
}

constexpr std::size_t EARLY_MAX = 40;
constexpr std::size_t TERMS_MAX = 40;
constexpr std::size_t TERM_MAX = 40;

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  s = trim_start(s);
  // Scan forward: the end of the last character that is not white space.
  std::size_t end = 0;
  // `end` moves up past each character that is not white space, so spaces between words stay and
  // trailing ones fall away. Text of nothing but white space gives an empty view.
  for (std::size_t at = 0; at < s.size();) {
    auto [c, n] = scalar_at(s, at);
    at += n;
    if (!white(c)) end = at;
  }
  return s.substr(0, end);
}

std::optional<std::string> early_words(std::string_view heard, std::string_view pending) {
  std::string joined;
  joined.reserve(heard.size() + pending.size());
  joined.append(heard).append(pending);
  std::string_view t = trim_start(joined);
  // Text over the limit is withheld whole, not cut to 40. White space at its end counts.
  if (t.empty() || characters(t) > EARLY_MAX) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> most_heard(const std::vector<std::pair<std::string, std::uint64_t>>& tally) {
  const std::pair<std::string, std::uint64_t>* best = nullptr;
  for (const auto& entry : tally)
    if (!best || entry.second > best->second) best = &entry;
  if (!best) return std::nullopt;
  return best->first;
}

std::string engine_code(std::string_view tag) {
  // Without a hyphen find gives npos, and substr then takes the whole tag.
  std::string code(tag.substr(0, tag.find('-')));
  for (char& c : code)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return code;
}

Json context_terms(const std::vector<std::string>& terms) {
  std::vector<std::string> list{"Nupi", "нупи"};
  for (const auto& term : terms) {
    // The two fixed names count towards the 40, so at most 38 come from the ticket.
    if (list.size() >= TERMS_MAX) break;
    std::string_view t = trim_unicode(term);
    if (t.empty() || characters(t) > TERM_MAX) continue;
    // Compared byte for byte after trimming, so terms that differ in case are both kept.
    if (std::find(list.begin(), list.end(), t) != list.end()) continue;
    list.emplace_back(t);
  }
  Json out = Json::object();
  out["terms"] = list;
  return out;
}

}  // namespace dictate::stream
