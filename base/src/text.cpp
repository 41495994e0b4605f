/*
 * Checks and trims UTF-8, and encodes bytes as base64 or percent escapes. lossy_utf8 and
 * trim_unicode both walk the text with sequence_at, where 0 means that no well-formed sequence
 * starts at that byte. decode checks nothing itself and relies on the length sequence_at gave.
 * trim_unicode returns a view into the caller's bytes, which must outlive it.
 */
#include "base/text.hpp"

#include <cstdint>

namespace base {
namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t sequence_at(std::string_view s, std::size_t i) {
  // char may be signed; without the cast, bytes from 0x80 up would compare as negative.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  // Lead bytes start at C2 because C0 and C1 could only spell ASCII in overlong form. Each branch
  // tests `left` first, so cont never reads past the end.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;   // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;   // past U+10FFFF
    return 4;
  }
  return 0;
}

// The code point of a well-formed sequence.
char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1: return b(0);
    // For C3 A9 the parts are 3 and 0x29: 3 * 64 + 41 = 233, which is U+00E9.
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::size_t i = 0;
  // Most text is valid: hand it back without building a copy byte by byte.
  while (i < bytes.size()) {
    const std::size_t n = sequence_at(bytes, i);
    if (n == 0) break;
    i += n;
  }
  if (i == bytes.size()) return std::string(bytes);
  std::string out(bytes.substr(0, i));
  out.reserve(bytes.size() + 8);
  while (i < bytes.size()) {
    const std::size_t n = sequence_at(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so the next is tried as a fresh start: E2 82 41 gives two U+FFFD
      // and then "A".
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_unicode(std::string_view s) {
  // From the front, sequence by sequence.
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t n = sequence_at(s, start);
    // n is tested first: decode would treat 0 as a four-byte sequence and could read past the end.
    if (n == 0 || !unicode_space(decode(s, start, n))) break;
    start += n;
  }
  s.remove_prefix(start);
  // From the back: find the start of the last sequence.
  while (!s.empty()) {
    // Steps back over at most three continuation bytes, since a sequence has no more than four
    // bytes.
    std::size_t at = s.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80 && s.size() - at < 4) --at;
    const std::size_t n = sequence_at(s, at);
    // The sequence must reach exactly to the end. With "a" E3 80 80, `at` is 1 and n is 3, so
    // U+3000 is trimmed; with "a" 80, n is 1 but two bytes remain, so trimming stops.
    if (n != s.size() - at || !unicode_space(decode(s, at, n))) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string base64(std::string_view bytes) {
  static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 = 2 groups, 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto u = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indexes from the top: "Man" becomes "TWFu".
    const std::uint32_t v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    out += A[(v >> 18) & 63];
    out += A[(v >> 12) & 63];
    out += A[(v >> 6) & 63];
    out += A[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The missing low bits stay zero: "M" becomes "TQ==", and with two bytes left "Ma" becomes
    // "TWE=".
    const std::uint32_t v = u(i) << 16;
    out += A[(v >> 18) & 63];
    out += A[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (u(i) << 16) | (u(i + 1) << 8);
    out += A[(v >> 18) & 63];
    out += A[(v >> 12) & 63];
    out += A[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string percent_encoded(std::string_view text, const PercentForm& form) {
  const char* hex = form.lower_hex ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // `keep` is looked at before the space rule, so a space listed there stays a space even with
    // space_as_plus.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        form.keep.find(ch) != std::string_view::npos) {
      out += ch;
    } else if (form.space_as_plus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first: "/" is 0x2F, so it becomes "%2F", or "%2f" with lower_hex.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace base
