/*
 * Recognises paste requests, cleans text for output, parses the requesting user id and turns key
 * bitmaps into modifier masks and button lines. Each function works only on its arguments and
 * keeps no state, so calls need no order. valid_utf8 and clean_text share one decoder and so agree
 * on what is well formed. The key functions read bitmaps through held(), which answers false for
 * codes outside the array.
 */
#include "protocol.hpp"

#include <algorithm>
#include <limits>

namespace nupi_input {

bool any_held(const Keys& keys) {
  return std::any_of(keys.begin(), keys.end(), [](std::uint8_t b) { return b != 0; });
}

std::optional<std::string_view> paste_number(std::string_view line) {
  constexpr std::string_view word = "paste ";
  if (!line.starts_with(word)) return std::nullopt;
  const auto digits = line.substr(word.size());
  if (digits.empty()) return std::nullopt;
  for (const char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  return digits;
}

namespace {

// One UTF-8 character from `text` at `at`: its code point and length, or
// nothing for a byte that does not start a well-formed sequence.
std::optional<std::pair<char32_t, std::size_t>> next_char(std::string_view text, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  if (b0 < 0x80) return std::pair{char32_t{b0}, std::size_t{1}};
  std::size_t len;
  char32_t cp;
  // Smallest code point that needs this length. It rejects overlong forms: C0 80 decodes to 0,
  // which is below 0x80.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // Checked before the loop, so a sequence cut off at the end of the text never reads past it.
  if (at + len > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[at + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, len};
}

}  // namespace

bool valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto ch = next_char(text, at);
    if (!ch) return false;
    at += ch->second;
  }
  return true;
}

std::string clean_text(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < text_limit; ++count) {
    const auto ch = next_char(text, at);
    if (!ch) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so decoding resumes at the very next one: E2 82 41 gives two
      // U+FFFD and then "A".
      ++at;
      continue;
    }
    const auto [cp, len] = *ch;
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F))
      out += ' ';
    else
      out.append(text.substr(at, len));
    at += len;
  }
  return out;
}

std::expected<std::uint32_t, std::string> parse_uid(std::string_view value) {
  if (value.empty()) return std::unexpected("cannot parse integer from empty string");
  if (value.front() == '+') {
    value.remove_prefix(1);
    if (value.empty()) return std::unexpected("invalid digit found in string");
  }
  std::uint64_t n = 0;
  bool too_large = false;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    // Adding stops at the first value above 32 bits, so n cannot overflow however long the input
    // is. The loop still checks the remaining characters: "4294967296x" is reported as an invalid
    // digit, not as too large.
    if (!too_large) {
      n = n * 10 + static_cast<unsigned>(c - '0');
      too_large = n > std::numeric_limits<std::uint32_t>::max();
    }
  }
  if (too_large) return std::unexpected("number too large to fit in target type");
  return static_cast<std::uint32_t>(n);
}

std::uint32_t modifier_bit(unsigned code) {
  switch (code) {
    case 29: return 1;    // left Ctrl
    case 97: return 2;    // right Ctrl
    case 56: return 4;    // left Alt
    case 100: return 8;   // right Alt
    case 42: return 16;   // left Shift
    case 54: return 32;   // right Shift
    case 125: return 64;  // left Meta
    case 126: return 128; // right Meta
    default: return 0;
  }
}

std::uint32_t modifiers_of(const Keys& keys) {
  std::uint32_t mods = 0;
  for (const unsigned code : {29u, 97u, 56u, 100u, 42u, 54u, 125u, 126u})
    if (held(keys, code)) mods |= modifier_bit(code);
  return mods;
}

std::optional<unsigned> button_of(unsigned code) {
  if (code >= 274 && code <= 287) return code - 272;
  return std::nullopt;
}

std::vector<std::string> loss_messages(bool keyboard, const Keys& before, const Keys& after) {
  if (keyboard) return {"lost", "ready"};
  std::vector<std::string> lines;
  // Codes 274 to 287 become buttons 2 to 15. A button held both before and after gets one line.
  for (unsigned code = 274; code <= 287; ++code)
    if (held(before, code) || held(after, code)) lines.push_back("mouse_lost " + std::to_string(code - 272));
  return lines;
}

}  // namespace nupi_input
