// The Microsoft speech client's wire, as far as it is plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace dictate::microsoft {

using Json = nlohmann::json;  // keys in byte order at every level

// The endpoint: the client's pairs after "?", or after "&" when the address
// already holds a query.
std::string endpoint(std::string_view url);
// A fresh request id: 32 upper-case hex digits of a strong random number.
std::string request_id();
inline std::string connection_id() { return request_id(); }

// "Path: ...\r\nX-RequestId: ...\r\nContent-Type: application/json\r\n\r\n{json}"
std::string text_frame(std::string_view path, std::string_view id, const Json& body);
// The 44-byte header of a stream of unknown length.
std::string wav_header();
// Two bytes of header length (big-endian), the header, the payload.
std::string audio_frame(std::string_view id, std::string_view payload, bool first);
// A received text message: its path and body (null when blank); nothing
// without a Path line or when the body is not one JSON value.
std::optional<std::pair<std::string, Json>> parse(std::string_view text);
// The bodies of "speech.config" and "speech.context".
Json config();
Json context(const std::vector<std::string>& terms);

// Ticks of 100 ns to bytes of 16 kHz mono 16-bit audio, on a sample boundary.
std::uint64_t bytes_of(std::uint64_t ticks);

inline constexpr std::string_view CLIENT_WORD = "nupi";

}  // namespace dictate::microsoft
