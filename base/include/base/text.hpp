#pragma once
// Small text helpers every component shares.

#include <string_view>

namespace base {

// ASCII white space: space, tab, line feed, vertical tab, form feed, return.
constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace base

#include <string>

namespace base {

// The text as valid UTF-8: each byte that does not start a well-formed
// sequence becomes U+FFFD. Valid text comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

// Trims Unicode white space (White_Space property) from both ends of UTF-8.
std::string_view trim_unicode(std::string_view s);

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64(std::string_view bytes);

// Percent encoding: letters, digits and the bytes in `keep` stay, a space
// becomes "+" where `space_as_plus` (form bodies), every other byte "%XX"
// (upper-case hex unless `lower_hex`).
struct PercentForm {
  std::string_view keep = "-._~";
  bool space_as_plus = false;
  bool lower_hex = false;
};
std::string percent_encoded(std::string_view text, const PercentForm& form = {});

}  // namespace base
