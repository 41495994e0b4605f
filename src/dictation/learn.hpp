// Correction learning: which dictated words the user corrected by hand in
// the field, judged against the text as it stood after the paste. Pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dictation {

// Unicode properties and full lower-casing (ICU's tables).
namespace uni {
std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view s);
bool alphabetic(char32_t c);
bool numeric(char32_t c);
bool alphanumeric(char32_t c);
bool space(char32_t c);
bool upper(char32_t c);
bool lower(char32_t c);
std::u32string to_lower(std::u32string_view s);
}  // namespace uni

namespace learn {

struct Pair {
  std::string heard;
  std::string written;
  bool operator==(const Pair&) const = default;
};

enum class Kind { Unchanged, Learned, NotAWord, Rewritten, Lost };

struct Verdict {
  Kind kind = Kind::Unchanged;
  std::vector<Pair> pairs;  // one to three when Learned
  bool operator==(const Verdict&) const = default;
};

// A span of characters (code points), end exclusive.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const Span&) const = default;
};

std::optional<Span> locate(std::string_view field, std::string_view delivered, std::optional<std::size_t> caret);
Verdict judge(std::string_view base, std::size_t start, std::size_t end, std::string_view now);

std::vector<std::u32string> tokens(std::u32string_view s);
// The same tokens as views into s.
std::vector<std::u32string_view> token_views(std::u32string_view s);
std::u32string core(std::u32string_view token);
std::u32string letters(std::u32string_view s);

bool fits(std::u32string_view s);
bool only_numbers_differ(std::u32string_view heard, std::u32string_view written);
bool unfinished(std::u32string_view heard, std::u32string_view written);
bool hyphenated(std::u32string_view heard, std::u32string_view written);
bool alike(std::u32string_view heard, std::u32string_view written);
bool term_like(std::u32string_view heard, std::u32string_view written, bool starts_sentence);

}  // namespace learn
}  // namespace dictation
