// Reading app-command arguments by key, with the texts the pages see when an
// argument is missing or of the wrong type.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands.hpp"

namespace nupi {

// What a page sent: a JSON object of arguments, or raw bytes.
using Input = std::variant<Json, Bytes>;

namespace records {
// One meeting offer the page asks to schedule.
struct Scheduled {
  std::string eventId;
  std::string title;
  std::string subtitle;  // empty when the key is missing
  std::string body;
  double after = 0;      // seconds from now
};
}  // namespace records

}  // namespace nupi

namespace nupi::decode {

using commands::Kind;

template <Kind K> struct cpp;
template <> struct cpp<Kind::Bool> { using type = bool; };
template <> struct cpp<Kind::OptBool> { using type = std::optional<bool>; };
template <> struct cpp<Kind::Str> { using type = std::string; };
template <> struct cpp<Kind::OptStr> { using type = std::optional<std::string>; };
template <> struct cpp<Kind::Number> { using type = double; };
template <> struct cpp<Kind::U64> { using type = std::uint64_t; };
template <> struct cpp<Kind::IntArray> { using type = std::vector<std::int64_t>; };
template <> struct cpp<Kind::StrArray> { using type = std::vector<std::string>; };
template <> struct cpp<Kind::Record> { using type = Json; };
template <> struct cpp<Kind::OptRecord> { using type = Json; };  // null when absent
template <> struct cpp<Kind::Any> { using type = Json; };        // null when absent
template <> struct cpp<Kind::ScheduledArray> { using type = std::vector<records::Scheduled>; };
template <Kind K> using cpp_t = typename cpp<K>::type;

// The decoder's own words for a value: "string \"x\"", "integer `5`", "map" …
std::string unexpected(const Json& v);
// "invalid type: <value>, expected <what>"
std::string invalid_type(const Json& v, std::string_view expected);

// Decoding of one JSON value (the key was present). `record` names the type
// of a record argument in messages.
template <Kind K>
std::expected<cpp_t<K>, std::string> value(const Json& v, std::string_view record = {});

// "invalid args `key` for command `name`: <message>"
std::string args_error(std::string_view command, std::string_view key, std::string_view message);
// "command <name> missing required key <key>"
std::string missing_key(std::string_view command, std::string_view key);
// "command <name> expected a value for key <key> but the IPC call used a bytes payload"
std::string bytes_payload(std::string_view command, std::string_view key);

// Reads one page argument from the input, by key; the error is the whole
// text the page's call fails with.
template <Kind K>
std::expected<cpp_t<K>, std::string> arg(const Input& in, std::string_view command,
                                         std::string_view key, std::string_view record = {});

}  // namespace nupi::decode
