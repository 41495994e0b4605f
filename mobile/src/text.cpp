/*
 * Small text helpers for shortening, checking and formatting strings, plus two percent-encoding
 * wrappers in their own namespaces. They keep no state and can be called in any order. Lengths are
 * counted in bytes, and trim_slashes returns a view into its argument while the other public
 * functions that produce text return new strings.
 */
#include "mobile/text.hpp"

#include <charconv>
#include <cmath>

#include "base/text.hpp"

namespace mobile::text {

// The limit does not count the three-byte ellipsis, so a shortened result can reach limit + 3
// bytes. Text that fits is returned unchanged, and a limit of 0 leaves just the ellipsis for
// non-empty text.
std::string cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Reading text[end] is in range because the text is longer than limit. For "cafés" with limit 4,
  // byte 4 is the second half of é, so end drops to 3 and the result is "caf…".
  std::size_t end = limit;
  // Step back over continuation bytes so no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out(text.substr(0, end));
  out += "\xE2\x80\xA6";
  return out;
}

namespace {
// The views point at string literals, so they stay valid after the call.
std::string_view phrase(std::uint16_t s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}
}  // namespace

// Gives "404 Not Found" for 404; a code outside the table still keeps its number, as in "299
// <unknown status code>".
std::string status_line(std::uint16_t status) {
  std::string out = std::to_string(status);
  out += ' ';
  out += phrase(status);
  return out;
}

// Accepts the same sequences that lossy in signin_back.cpp copies unchanged. Empty text is valid.
bool valid_utf8(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size()) {
    auto c = static_cast<unsigned char>(t[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    // Here n counts the bytes after the lead, and cp starts with the lead's payload bits. C3 A9
    // starts at 3 and ends as (3 << 6) | 0x29 = 0xE9.
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    // The last byte needed is at i + n, so a sequence cut off by the end of the text fails before
    // it is read.
    if (i + n >= t.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(t[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The length checks refuse overlong forms, such as C0 80 for zero; the rest refuse surrogates
    // and values past the Unicode range.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Returns a view, so the caller's string must outlive it. "/api//" becomes "/api", and "/" becomes
// empty.
std::string_view trim_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

// Writes the shortest digits that read back as the same double, without an exponent: 3.0 gives "3"
// and 1e21 gives a 1 with 21 zeros.
std::string plain_number(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
  // Fixed notation can need over 300 characters, for huge values before the point and for tiny
  // ones after it. 512 holds any finite double, which is why the result's error code is not
  // consulted.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace mobile::text

namespace upload {
std::string urlencode(std::string_view text) { return base::percent_encoded(text); }
}  // namespace upload

namespace attach {
// The punctuation in keep is the set that JavaScript's encodeURIComponent leaves unescaped.
// urlencode passes no list and takes the default, so the two are not interchangeable without
// checking it.
std::string percent(std::string_view text) { return base::percent_encoded(text, {.keep = "!'()*-._~"}); }
}  // namespace attach
