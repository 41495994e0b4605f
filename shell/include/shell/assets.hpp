#pragma once
// The compiled-in page set: path -> Brotli bytes + plain size, and how a
// request path of the page scheme is resolved against it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/types.hpp"

namespace shell {

struct AssetEntry {
  std::string_view path;                  // absolute, begins with "/"
  std::span<const std::uint8_t> brotli;   // compressed bytes
  std::size_t plain_size;                 // size after decompression
};

class AssetTable {
 public:
  constexpr AssetTable() = default;
  constexpr explicit AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {}

  std::span<const AssetEntry> entries() const { return entries_; }
  const AssetEntry* find(std::string_view path) const;
  // Decompressed bytes, or nothing when the path is absent or corrupt.
  std::optional<Bytes> get(std::string_view path) const;

 private:
  std::span<const AssetEntry> entries_;
};

// Brotli decoding of one entry; nothing when the data is corrupt or its size
// differs from `expected_size`.
std::optional<Bytes> brotli_decode(std::span<const std::uint8_t> data, std::size_t expected_size);

// Percent-decoding; invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode(std::string_view in);

// Content type from the bytes (images that identify themselves), else from
// the extension of `path`, else "text/html".
std::string content_type(std::string_view path, std::span<const std::uint8_t> bytes);

struct ResolvedAsset {
  std::string path;          // the table entry that answered
  Bytes body;
  std::string content_type;
};

// Resolves a URL path: one trailing "/" removed, percent-decoded, leading "/"
// removed, "" -> "index.html"; then path, path.html, path/index.html,
// /index.html in turn. Nothing only when even /index.html is absent or corrupt.
std::optional<ResolvedAsset> resolve(const AssetTable& table, std::string_view url_path);

// The table generated from the page build (defined by the nupi_assets library).
const AssetTable& compiled_assets();

}  // namespace shell
