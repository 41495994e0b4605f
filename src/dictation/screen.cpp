/*
 * Finds names and unusual terms by their capitals. pick() decodes each text, splits it into
 * tokens, strips their outer punctuation and tracks whether a word opens a clause, where a capital
 * says little. Candidates must pass plausible(); those also seen in lower case then drop out, and
 * the rest are ranked by count.
 */
#include "dictation/screen.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "dictation/learn.hpp"

namespace dictation::screen {

namespace {

using Str = std::u32string;
using View = std::u32string_view;

// Inner marks stay: "(O'Neil)," gives "O'Neil". A token of punctuation alone gives an empty view.
View bare_view(View t) {
  std::size_t b = 0, e = t.size();
  while (b < e && !uni::alphanumeric(t[b])) ++b;
  while (e > b && !uni::alphanumeric(t[e - 1])) --e;
  return t.substr(b, e - b);
}

bool has_lower(View w) { return std::any_of(w.begin(), w.end(), uni::lower); }
bool has_upper(View w) { return std::any_of(w.begin(), w.end(), uni::upper); }
bool capitalised(View w) { return !w.empty() && uni::upper(w[0]) && has_lower(w); }

bool clause_end(View token) {
  if (token.empty()) return false;
  char32_t c = token.back();
  return c == U'.' || c == U'!' || c == U'?' || c == U':' || c == U';' || c == U'\u2026' || c == U'\u2014';
}

constexpr std::array<std::u32string_view, 25> COMMON = {
    U"OK",     U"Ok",      U"Re",        U"Mr",       U"Ms",     U"Dr",       U"Hi",       U"I'm",     U"I'd",
    U"Fwd",    U"Mrs",     U"I'll",      U"I've",     U"Dear",   U"Hello",    U"Today",    U"Monday",  U"Tuesday",
    U"Wednesday", U"Thursday", U"Friday", U"Saturday", U"Sunday", U"Tomorrow", U"Yesterday"};

}  // namespace

Str bare(View t) { return Str(bare_view(t)); }

// True for "iPhone" and "McDonald", false for "Paris" and, lacking a lower-case letter, for
// "NASA".
bool inner_capital(View w) {
  if (!has_lower(w)) return false;
  for (std::size_t i = 1; i < w.size(); ++i)
    if (uni::upper(w[i])) return true;
  return false;
}

bool plausible(View w) {
  if (w.size() < 2 || w.size() > 40) return false;
  if (std::none_of(w.begin(), w.end(), uni::alphabetic)) return false;
  for (char32_t c : w)
    if (c == U'/' || c == U':' || c == U'@' || c == U'\\') return false;
  if (std::any_of(w.begin(), w.end(), uni::numeric)) return false;
  if (std::count_if(w.begin(), w.end(), uni::upper) > 3) return false;
  return std::find(COMMON.begin(), COMMON.end(), w) == COMMON.end();
}

std::vector<std::string> pick(const std::vector<std::string>& texts) {
  // Every word below is a view into these; the vector never grows after.
  std::vector<Str> decoded;
  decoded.reserve(texts.size());
  for (const auto& text : texts) decoded.push_back(uni::decode(text));
  std::unordered_map<View, std::size_t> count;
  std::unordered_set<View> lower_words;
  std::vector<View> candidates;
  std::unordered_set<View> listed;
  for (const Str& text : decoded) {
    const auto toks = learn::token_views(text);
    std::vector<View> bares;
    bares.reserve(toks.size());
    for (View t : toks) bares.push_back(bare_view(t));
    // The start of a text counts as the start of a clause.
    bool follows = true;
    for (std::size_t k = 0; k < toks.size(); ++k) {
      const View w = bares[k];
      if (w.empty()) {
        // A lone dash or full stop opens a clause; a lone bracket leaves the state as it was.
        follows = follows || clause_end(toks[k]);
        continue;
      }
      const bool lower = has_lower(w);
      if (lower && !has_upper(w)) lower_words.insert(w);
      const bool inner = inner_capital(w);
      if (uni::upper(w[0]) || (lower && inner)) ++count[w];
      if (lower) {
        // At the start of a clause a capital needs a capitalised neighbour: "Ada Lovelace wrote"
        // offers "Ada", "The cat" does not offer "The".
        bool next_capitalised = k + 1 < toks.size() && capitalised(bares[k + 1]);
        bool qualifies = inner || (uni::upper(w[0]) && (!follows || next_capitalised));
        if (qualifies && plausible(w) && listed.insert(w).second) candidates.push_back(w);
      }
      follows = clause_end(toks[k]);
    }
  }
  std::vector<View> kept;
  // Runs after all texts are read, so a lower-case "apple" in the last one still removes "Apple"
  // from the first. "iPhone" stays even beside "iphone".
  for (View c : candidates)
    if (inner_capital(c) || !lower_words.contains(uni::to_lower(c))) kept.push_back(c);
  std::stable_sort(kept.begin(), kept.end(), [&](View a, View b) { return count[a] > count[b]; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kept.size() && i < MAX_WORDS; ++i) out.push_back(uni::encode(kept[i]));
  return out;
}

}  // namespace dictation::screen
