/*
 * Compares ASCII ranges byte by byte, independent of locale, so each byte of a multibyte UTF-8
 * character is refused.
 */
#include "base/id.hpp"

namespace base {

bool is_valid_id(std::string_view id) {
  if (id.empty() || id.size() > ID_MAX || id.front() == '.') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace base
