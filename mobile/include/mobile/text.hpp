// Small text helpers shared by the notes service client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mobile::text {

// Keeps at most `limit` bytes, cut on a UTF-8 character boundary; a cut text
// gets "…" appended, so the result is at most limit + 3 bytes.
std::string cut(std::string_view text, std::size_t limit);

// "503 Service Unavailable"; codes without a registered phrase read
// "599 <unknown status code>".
std::string status_line(std::uint16_t status);

// Whether the bytes are valid UTF-8.
bool valid_utf8(std::string_view text);

// Drops every trailing "/".
std::string_view trim_slashes(std::string_view base);

// Shortest decimal that reads back to the same double, no exponent,
// no ".0" for whole numbers (90, 90.5, 0.001).
std::string plain_number(double value);

}  // namespace mobile::text

namespace upload {
// Query value encoding: keeps A-Z a-z 0-9 - . _ ~, "%XX" for every other byte.
std::string urlencode(std::string_view text);
}  // namespace upload

namespace attach {
// Header value encoding of a file name: also keeps ! ' ( ) *.
std::string percent(std::string_view text);
}  // namespace attach
