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
