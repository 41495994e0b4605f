// The input broker's reading of a request line and of PKEXEC_UID, and the
// cleaning of the texts it writes back. The input is one line as the
// reader hands it over (without its line feed).
#include "input.hpp"
#include "protocol.hpp"

namespace {

// Checked here on its own, not by the function under test.
bool well_formed(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nupi_input;
  const auto line = fuzz::text(data, size);

  // A request is exactly "paste " and ASCII digits, echoed as they stand.
  if (const auto digits = nupi_input::paste_number(line)) {
    if (digits->empty() || std::string("paste ") + std::string(*digits) != line) __builtin_trap();
    for (const char c : *digits)
      if (c < '0' || c > '9') __builtin_trap();
  }

  // The cut text is UTF-8 without control characters, at most 1000
  // characters of at most 4 bytes.
  const auto clean = clean_text(line);
  if (clean.size() > 4 * text_limit || !well_formed(clean)) __builtin_trap();
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const auto b = static_cast<unsigned char>(clean[i]);
    if (b < 0x20 || b == 0x7F) __builtin_trap();
    if (b == 0xC2 && i + 1 < clean.size() && static_cast<unsigned char>(clean[i + 1]) <= 0x9F) __builtin_trap();
  }
  if (clean_text(clean) != clean) __builtin_trap();

  // An accepted user id is the value's own number.
  if (const auto uid = parse_uid(line)) {
    auto digits = line.starts_with('+') ? line.substr(1) : line;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (std::to_string(*uid) != digits) __builtin_trap();
  }
  return 0;
}
