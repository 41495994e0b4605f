/*
 * Finds brotli-packed assets by path, unpacks them and works out what to serve for a URL path. The
 * path taken is resolve, which decodes the URL path with percent_decode, tries candidates through
 * AssetTable::find, unpacks the first hit with brotli_decode and labels it through content_type. A
 * missing entry and a stream that does not unpack to its recorded size both come back as an empty
 * optional.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include <brotli/decode.h>

namespace shell {

// Compares exactly, case included, and the first of two equal paths wins. The result points at the
// entry in place, so it must not outlive the table's entries.
const AssetEntry* AssetTable::find(std::string_view path) const {
  for (const auto& e : entries_)
    if (e.path == path) return &e;
  return nullptr;
}

std::optional<Bytes> AssetTable::get(std::string_view path) const {
  const AssetEntry* e = find(path);
  if (!e) return std::nullopt;
  return brotli_decode(e->brotli, e->plain_size);
}

std::optional<Bytes> brotli_decode(std::span<const std::uint8_t> data, std::size_t expected_size) {
  Bytes out(expected_size);
  // One byte of slack tells a longer stream from an exact fit.
  out.resize(expected_size + 1);
  std::size_t size = out.size();
  // size goes in as the capacity and comes out as the bytes written. With 100 expected the buffer
  // holds 101, so a 101-byte stream decodes but fails the size check, and a longer one fails in
  // the decoder for want of room.
  auto rc = BrotliDecoderDecompress(data.size(), data.data(), &size, out.data());
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != expected_size) return std::nullopt;
  out.resize(size);
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces each maximal invalid UTF-8 subpart with U+FFFD.
std::string utf8_lossy(const std::string& in) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t n = in.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // lo and hi bound the second byte only. The narrower ranges after E0 and F0 shut out overlong
    // forms, after ED surrogates, and after F4 values past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1, k = 0;
    for (; k < need && j < n; ++k, ++j) {
      unsigned char b = s[j];
      if (k == 0 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
    }
    if (k == need) out.append(in, i, need + 1);
    else out += kReplacement;
    // Resumes at the byte that broke the sequence, as it may start a character of its own: E2 41
    // gives one replacement, then 'A'.
    i = j;
  }
  return out;
}

bool starts_with(std::span<const std::uint8_t> b, std::size_t at, std::string_view magic) {
  return b.size() >= at + magic.size() &&
         std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - suffix.size(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

}  // namespace

// Collects raw bytes first and repairs the UTF-8 afterwards, because one character may span
// several escapes, as in %C3%A9. A malformed or cut-off escape such as %zz or a final %4 stays as
// written, and '+' is not turned into a space.
std::string percent_decode(std::string_view in) {
  std::string raw;
  raw.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int h = hex_value(in[i + 1]), l = hex_value(in[i + 2]);
      if (h >= 0 && l >= 0) {
        raw.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    raw.push_back(in[i]);
  }
  return utf8_lossy(raw);
}

// Signatures in the bytes win over the name, so PNG data stored as a.jpg is image/png. What
// matches neither way is text/html.
std::string content_type(std::string_view path, std::span<const std::uint8_t> b) {
  if (starts_with(b, 0, "RIFF") && starts_with(b, 8, "WEBP")) return "image/webp";
  if (starts_with(b, 0, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts_with(b, 0, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts_with(b, 0, "GIF87a") || starts_with(b, 0, "GIF89a")) return "image/gif";
  if (starts_with(b, 0, "wOF2")) return "font/woff2";
  // The length is explicit because the magic starts with a NUL; as a plain literal it would become
  // an empty view, which matches everything.
  if (starts_with(b, 0, std::string_view("\0asm", 4))) return "application/wasm";

  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kByExtension{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".webp", "image/webp"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".woff2", "font/woff2"},
      {".json", "application/json"},
      {".wasm", "application/wasm"},
      {".ico", "image/x-icon"},
  }};
  // Only the last path segment carries an extension.
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const auto& [ext, type] : kByExtension)
    if (ends_with_ci(name, ext)) return std::string(type);
  return "text/html";
}

// For "/docs/" this tries "/docs", "/docs.html", "/docs/index.html" and then "/index.html", so an
// unknown path gets the root page. Table paths must therefore start with '/'. Both "" and "/" go
// straight to "/index.html".
std::optional<ResolvedAsset> resolve(const AssetTable& table, std::string_view url_path) {
  std::string_view p = url_path;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode(p);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    "/index.html"};
  for (const auto& c : candidates) {
    const AssetEntry* e = table.find(c);
    if (!e) continue;
    auto body = brotli_decode(e->brotli, e->plain_size);
    // An entry that exists but does not unpack ends the search instead of falling through to a
    // later candidate.
    if (!body) return std::nullopt;
    ResolvedAsset r;
    r.path = c;
    // The type follows the entry served, so a fallback page is never
    // labelled with the extension of the missing file.
    r.content_type = content_type(c, *body);
    r.body = std::move(*body);
    return r;
  }
  return std::nullopt;
}

}  // namespace shell
