/*
 * Decides which words of an edited field are corrections worth learning, on top of small UTF-8 and
 * Unicode helpers. locate finds the delivered text as code point offsets, the unit judge expects.
 * judge finds where the dictation now ends from the text around it, aligns old and new words by
 * their longest common subsequence and groups the differences into hunks. Each hunk must then pass
 * the small predicates before it becomes a pair. Nothing here keeps state between calls.
 */
#include "dictation/learn.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>

namespace dictation {

namespace uni {

// Never fails: a byte that starts no valid sequence becomes U+FFFD and only that byte is skipped,
// so the next one gets its own chance. E2 82 41 gives U+FFFD, U+FFFD and "A".
std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // The length test comes before the loop, so a sequence cut off by the end of the text is never
    // read past it.
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      auto n = static_cast<unsigned char>(s[i + k]);
      if ((n >> 6) != 2) ok = false;
      c = (c << 6) | (n & 0x3F);
    }
    if (!ok || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(c);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// Does not check its input: code points are expected to be valid, as decode produces them. U+20AC
// gives E2 82 AC.
std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// ASCII answers without ICU: the screen's words and dictated text are
// mostly ASCII, and these run per character over up to 60,000 of them.
// They are what the Unicode tables say for those code points.
namespace {
bool ascii_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }
bool ascii_lower(char32_t c) { return c >= U'a' && c <= U'z'; }
bool ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
}  // namespace

bool alphabetic(char32_t c) {
  if (c < 0x80) return ascii_upper(c) || ascii_lower(c);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}
// Wider than the digits 0 to 9: outside ASCII, letter numbers and others such as ½ count too. The
// learning rules that need plain digits compare against '0' and '9' themselves.
bool numeric(char32_t c) {
  if (c < 0x80) return ascii_digit(c);
  auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
bool alphanumeric(char32_t c) { return alphabetic(c) || numeric(c); }
bool space(char32_t c) {
  if (c < 0x80) return c == U' ' || (c >= U'\t' && c <= U'\r');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}
bool upper(char32_t c) {
  if (c < 0x80) return ascii_upper(c);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}
bool lower(char32_t c) {
  if (c < 0x80) return ascii_lower(c);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

std::u32string to_lower(std::u32string_view s) {
  // The root locale's full mapping, one character at a time (İ gives i and
  // a combining dot), as the Unicode tables say without a language.
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(ascii_upper(c) ? c + (U'a' - U'A') : c);
      continue;
    }
    // Two units hold a surrogate pair. The result may be longer than the input, so it is read back
    // code point by code point; a failed mapping keeps the character as it was.
    UChar src[2];
    int32_t n = 0;
    U16_APPEND_UNSAFE(src, n, static_cast<UChar32>(c));
    UChar dst[8];
    UErrorCode err = U_ZERO_ERROR;
    int32_t m = u_strToLower(dst, 8, src, n, "", &err);
    if (U_FAILURE(err)) {
      out.push_back(c);
      continue;
    }
    for (int32_t i = 0; i < m;) {
      UChar32 o;
      U16_NEXT_UNSAFE(dst, i, o);
      out.push_back(static_cast<char32_t>(o));
    }
  }
  return out;
}

}  // namespace uni

namespace learn {

namespace {

using Str = std::u32string;
using View = std::u32string_view;

// The characters core keeps at the edges of a word. '.' and '-' are missing, but they survive
// inside a word because core trims only the ends.
bool word_char(char32_t c) {
  return uni::alphanumeric(c) || c == U'#' || c == U'$' || c == U'/' || c == U'@' || c == U'_' || c == U'~';
}

bool starts_with(View s, View p) { return s.size() >= p.size() && s.substr(0, p.size()) == p; }

bool contains(View s, View p) { return s.find(p) != View::npos; }

// Levenshtein distance with two rows instead of a full table: after the swap prev is the row just
// finished. "jason" to "json" is 1; against an empty text the distance is the other's length.
std::size_t edit_distance(View a, View b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

Str join(const std::vector<Str>& parts, char32_t sep) {
  Str out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back(sep);
    out += parts[i];
  }
  return out;
}

bool sentence_end(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U':' || c == U'\u2026'; }

// A run of differing words between two matches. Both sides hold word indexes, and opened is the
// old index where the run began, which locates a pure insertion as well.
struct Hunk {
  std::vector<std::size_t> old_side, new_side;
  std::size_t opened = 0;
  bool empty() const { return old_side.empty() && new_side.empty(); }
};

}  // namespace

std::vector<View> token_views(View s) {
  std::vector<View> out;
  std::size_t from = 0;
  // k goes one past the last character so that a final word without trailing space is closed too.
  // Runs of spaces give no empty tokens, a fact judge relies on when it calls back() on one.
  for (std::size_t k = 0; k <= s.size(); ++k) {
    if (k < s.size() && !uni::space(s[k])) continue;
    if (k > from) out.push_back(s.substr(from, k - from));
    from = k + 1;
  }
  return out;
}

std::vector<Str> tokens(View s) {
  std::vector<Str> out;
  for (View t : token_views(s)) out.emplace_back(t);
  return out;
}

// "(hello)," gives "hello", and a token of pure punctuation gives an empty text.
Str core(View t) {
  std::size_t b = 0, e = t.size();
  while (b < e && !word_char(t[b])) ++b;
  while (e > b && !word_char(t[e - 1])) --e;
  return Str(t.substr(b, e - b));
}

// Drops only white space: digits and punctuation stay. "Git Hub" and "GitHub" both give "github".
Str letters(View s) {
  Str kept;
  for (char32_t c : s)
    if (!uni::space(c)) kept.push_back(c);
  return uni::to_lower(kept);
}

std::optional<Span> locate(std::string_view field, std::string_view delivered, std::optional<std::size_t> caret) {
  Str f = uni::decode(field), d = uni::decode(delivered);
  if (d.empty() || d.size() > f.size()) return std::nullopt;
  // A match that ends at the caret wins even when the text occurs elsewhere. Testing the caret
  // against d.size() first keeps the unsigned subtraction from wrapping.
  if (caret && *caret >= d.size() && *caret <= f.size() && View(f).substr(*caret - d.size(), d.size()) == d)
    return Span{*caret - d.size(), *caret};
  std::optional<Span> found;
  for (std::size_t i = 0; i + d.size() <= f.size(); ++i) {
    if (View(f).substr(i, d.size()) != d) continue;
    // Without help from the caret a second match makes the place ambiguous. Overlaps count: "aa"
    // in "aaa" is found twice, so nothing is returned.
    if (found) return std::nullopt;
    found = Span{i, i + d.size()};
  }
  return found;
}

bool fits(View s) {
  std::size_t b = 0, e = s.size();
  while (b < e && uni::space(s[b])) ++b;
  while (e > b && uni::space(s[e - 1])) --e;
  // The limit of 100 counts the whole text, surrounding spaces included.
  if (b == e || s.size() > 100) return false;
  for (char32_t c : s)
    if (c == U'<' || c == U'>' || c == U',' || c == U'\n' || c == U'\r') return false;
  return true;
}

// True for "version 3" against "version 4": same letters, other digits. Case, spaces and
// punctuation play no part, and only ASCII digits are compared.
bool only_numbers_differ(View heard, View written) {
  auto alpha = [](View s) {
    Str a;
    for (char32_t c : s)
      if (uni::alphabetic(c)) a.push_back(c);
    return uni::to_lower(a);
  };
  auto digits = [](View s) {
    Str d;
    for (char32_t c : s)
      if (c >= U'0' && c <= U'9') d.push_back(c);
    return d;
  };
  return alpha(heard) == alpha(written) && digits(heard) != digits(written);
}

bool unfinished(View heard, View written) {
  Str h = letters(heard), w = letters(written);
  // Equal letters are not unfinished, so a change of case or spacing alone, such as "git hub" to
  // "GitHub", gets through. "kuber" against "kubernetes" is held back, in either direction.
  if (h == w) return false;
  if (starts_with(w, h)) return true;
  return w.size() < h.size() && starts_with(h, w);
}

// Spots joining words with hyphens and nothing more: "long term" to "long-term". The first
// character may be a capital, but a capital or digit further in makes it a possible term and gives
// false.
bool hyphenated(View heard, View written) {
  auto words = tokens(heard);
  if (words.size() < 2) return false;
  if (uni::to_lower(written) != uni::to_lower(join(words, U'-'))) return false;
  for (std::size_t i = 1; i < written.size(); ++i)
    if (uni::upper(written[i]) || (written[i] >= U'0' && written[i] <= U'9')) return false;
  return true;
}

bool alike(View heard, View written) {
  Str h = letters(heard), w = letters(written);
  if (h.empty() || w.empty()) return false;
  const Str& shorter = h.size() <= w.size() ? h : w;
  const Str& longer = h.size() <= w.size() ? w : h;
  // Containment needs three characters, since shorter texts turn up in almost anything.
  if (shorter.size() >= 3 && contains(longer, shorter)) return true;
  // At most one edit for every three characters of the longer text: "jason" and "json" pass with 5
  // >= 3, "cat" and "dog" fail with 3 < 9.
  return longer.size() >= 3 * edit_distance(h, w);
}

bool term_like(View heard, View written, bool starts_sentence) {
  // Also turns away an empty text, which keeps written[0] below valid.
  if (std::none_of(written.begin(), written.end(), uni::alphabetic)) return false;
  for (std::size_t i = 1; i < written.size(); ++i)
    if (uni::upper(written[i])) return true;
  for (char32_t c : written)
    if (c >= U'0' && c <= U'9') return true;
  for (std::size_t i = 1; i < written.size(); ++i) {
    char32_t c = written[i];
    if (c == U'-' || c == U'.' || c == U'/' || c == U'@' || c == U'_' || c == U'~') return true;
  }
  if (written[0] == U'/' || written[0] == U'~') return true;
  // A leading capital alone is weak evidence: it counts only when the heard word had none and the
  // place does not call for one. "anna" to "Anna" passes mid-sentence and fails at the start of
  // one.
  if (uni::upper(written[0])) {
    if (!heard.empty() && uni::upper(heard[0])) return false;
    return !starts_sentence;
  }
  return false;
}

Verdict judge(std::string_view base, std::size_t start, std::size_t end, std::string_view now) {
  const Str b = uni::decode(base), n = uni::decode(now);
  const View B(b), N(n);
  const Verdict lost{Kind::Lost, {}};
  // The offsets must lie within base, and the text before the dictation must be unchanged;
  // otherwise its place cannot be known.
  if (!(start <= end && end <= B.size() && N.size() >= start && N.substr(0, start) == B.substr(0, start))) return lost;
  // The anchor: up to 24 characters that followed the dictation, used to find its new end.
  const View A = B.substr(end, std::min<std::size_t>(24, B.size() - end));

  std::size_t e = 0;
  // With nothing after the dictation there is no anchor, so whatever now follows start belongs to
  // it, including newly typed text.
  if (end == B.size()) {
    e = N.size();
  } else {
    // Both tests guard the unsigned subtraction and make sure the anchor can still stand at or
    // after start.
    if (N.size() < A.size() || N.size() - A.size() < start) return lost;
    const std::size_t last = N.size() - A.size();
    auto find_from = [&](std::size_t from) -> std::optional<std::size_t> {
      for (std::size_t i = from; i <= last; ++i)
        if (N.substr(i, A.size()) == A) return i;
      return std::nullopt;
    };
    // Where the anchor would stand if only the dictation changed length,
    // first: a dictation that contains its own anchor text is not fooled.
    std::size_t shifted = end + N.size() >= B.size() ? end + N.size() - B.size() : 0;
    // With end 20 and a field grown from 40 to 43 characters the search begins at 23. If text
    // beyond the anchor grew too, that may be too far right, so the second search starts over from
    // start.
    auto at = find_from(std::max(start, shifted));
    if (!at) at = find_from(start);
    if (!at) return lost;
    e = *at;
  }

  const auto old_t = tokens(B.substr(start, end - start));
  const auto new_t = tokens(N.substr(start, e - start));
  if (new_t.empty() || old_t.empty()) return lost;
  // The limit bounds the table below and keeps its counts, at most 400, within 16 bits.
  if (new_t.size() > 400) return {Kind::Rewritten, {}};

  std::vector<Str> oc, nc;
  // Comparing trimmed words makes a change of outer punctuation no difference. The full tokens are
  // still needed later to see how a sentence ended.
  for (const auto& t : old_t) oc.push_back(core(t));
  for (const auto& t : new_t) nc.push_back(core(t));
  const std::size_t O = oc.size(), M = nc.size();
  // The table compares every old word with every new one: numbers, not strings.
  std::unordered_map<View, std::uint32_t> ids;
  auto id_of = [&](const Str& w) { return ids.try_emplace(w, static_cast<std::uint32_t>(ids.size())).first->second; };
  std::vector<std::uint32_t> oi, ni;
  for (const auto& w : oc) oi.push_back(id_of(w));
  for (const auto& w : nc) ni.push_back(id_of(w));
  // at(j, i) is the length of the longest common subsequence of old words from j on and new words
  // from i on. The extra row and column stay zero, and filling backwards lets the walk below run
  // forwards.
  std::vector<std::uint16_t> L((O + 1) * (M + 1), 0);
  auto at = [&](std::size_t j, std::size_t i) -> std::uint16_t& { return L[j * (M + 1) + i]; };
  for (std::size_t j = O; j-- > 0;)
    for (std::size_t i = M; i-- > 0;)
      at(j, i) = oi[j] == ni[i] ? static_cast<std::uint16_t>(at(j + 1, i + 1) + 1) : std::max(at(j + 1, i), at(j, i + 1));

  std::vector<Hunk> hunks;
  Hunk open;
  auto close = [&] {
    if (!open.empty()) hunks.push_back(std::move(open));
    open = Hunk{};
  };
  std::size_t j = 0, i = 0;
  while (j < O || i < M) {
    if (j < O && i < M && oi[j] == ni[i]) {
      close();
      ++j;
      ++i;
      continue;
    }
    if (open.empty()) open.opened = j;
    // Follows the side that keeps the longer match, the new word on a tie. For "use jason now" and
    // "use JSON now" it takes JSON, then jason, and the matching "now" closes one hunk holding
    // both.
    if (i < M && (j >= O || at(j, i + 1) >= at(j + 1, i))) {
      open.new_side.push_back(i++);
    } else {
      open.old_side.push_back(j++);
    }
  }
  close();

  // Words added after the last old word are continued typing, not a correction.
  if (!hunks.empty() && hunks.back().old_side.empty() && hunks.back().opened == O) hunks.pop_back();
  if (hunks.empty()) return {Kind::Unchanged, {}};

  std::size_t weight = 0;
  for (const auto& h : hunks) weight += h.old_side.empty() ? 1 : h.old_side.size();
  // An insertion weighs 1, other hunks their old words. Weight 4 in 10 words is a rewrite (4 >
  // 3.3), in 20 it is not; below 4 it never is.
  if (weight >= 4 && static_cast<float>(weight) > static_cast<float>(O) * 0.33333334f) return {Kind::Rewritten, {}};

  std::vector<std::pair<Str, Str>> kept;
  for (const auto& h : hunks) {
    // Only up to three heard words that became one written word can be learned. Pure insertions
    // and deletions fall out just below, where one side joins to an empty text.
    if (h.old_side.size() > 3 || h.new_side.size() > 1) continue;
    std::vector<Str> hw, ww;
    for (auto k : h.old_side) hw.push_back(oc[k]);
    for (auto k : h.new_side) ww.push_back(nc[k]);
    Str heard = join(hw, U' '), written = join(ww, U' ');
    if (heard.empty() || written.empty() || heard == written) continue;
    if (!fits(heard) || !fits(written)) continue;
    if (only_numbers_differ(heard, written) || unfinished(heard, written) || hyphenated(heard, written)) continue;
    if (!alike(heard, written)) continue;
    // Finds whether the hunk starts a sentence: from the last character of the old token before it
    // or, for the first word, from the text before the dictation. The start of the field counts as
    // one.
    bool sentence = true;
    if (h.opened > 0) {
      const Str& prev = old_t[h.opened - 1];
      sentence = sentence_end(prev.back());
    } else {
      View before = B.substr(0, start);
      std::size_t k = before.size();
      while (k > 0 && uni::space(before[k - 1])) --k;
      sentence = k == 0 || sentence_end(before[k - 1]);
    }
    if (!term_like(heard, written, sentence)) continue;
    Str lh = uni::to_lower(heard);
    // The heard side repeats regardless of case, the written side only when identical, so two
    // spellings of one heard word both stay.
    bool seen = std::any_of(kept.begin(), kept.end(),
                            [&](const auto& p) { return uni::to_lower(p.first) == lh && p.second == written; });
    if (seen) continue;
    kept.emplace_back(std::move(heard), std::move(written));
  }
  if (kept.empty()) return {Kind::NotAWord, {}};
  Verdict v{Kind::Learned, {}};
  for (std::size_t k = 0; k < kept.size() && k < 3; ++k)
    v.pairs.push_back(Pair{uni::encode(kept[k].first), uni::encode(kept[k].second)});
  return v;
}

}  // namespace learn
}  // namespace dictation
