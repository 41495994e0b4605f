// The app-command vocabulary, generated from commands.def.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace nupi {

// Ordered: records reach the pages with their keys in the order written.
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// A success value: JSON, or raw bytes that the page receives as a buffer.
using Reply = std::variant<Json, Bytes>;
// A command's answer: its value, or the error text that rejects the call.
using Answer = std::expected<Reply, std::string>;

}  // namespace nupi

namespace nupi::commands {

enum class Mode : std::uint8_t { Sync, Async };

// Which subsystem carries a command's body.
enum class Owner : std::uint8_t {
  Desktop,      // start-up and the dispatcher itself
  Helper,       // permission helper windows
  Ending,       // quit, restart and update decision
  Holds,        // update probe and idle holds
  Tray,         // tray words and record presses
  UpdatePlace,  // installed-package version check
  Early,        // early-event buffer
  Notes,        // notes service client
  Dictate,      // dictation engine
  Dictation,    // dictation delivery
  Linux,        // Linux integration
  Side,         // side windows
};

enum class Kind : std::uint8_t {
  Bool,            // boolean
  OptBool,         // boolean or null
  Str,             // string
  OptStr,          // string or null
  Number,          // any JSON number, as a 64-bit float
  U64,             // unsigned integer
  IntArray,        // array of integers
  StrArray,        // array of strings
  Record,          // an object the owner reads
  OptRecord,       // an object or null
  Any,             // any JSON value, null included
  ScheduledArray,  // array of meeting offers
};

struct Arg {
  std::string_view key;
  Kind kind;
  std::string_view record;  // type name of a record argument, else empty
};

inline constexpr std::size_t kMaxArgs = 7;

struct Info {
  std::string_view name;
  Mode mode;
  Owner owner;
  bool window;
  std::string_view answer;  // TypeScript type of the answer
  std::string_view body;    // method of the owner's interface
  std::array<Arg, kMaxArgs> args{};
  std::size_t argc = 0;
};

// Stable index of every command, in list order.
enum class Id : std::uint16_t {
#define NUPI_CMD(name, mode, owner, window, answer, body) name,
#define NUPI_ARG(key, kind)
#define NUPI_REC(key, kind, record)
#define NUPI_END(name)
#include "commands.def"
#undef NUPI_CMD
#undef NUPI_ARG
#undef NUPI_REC
#undef NUPI_END
};

namespace detail {
struct Builder {
  Info s;
  constexpr Builder(std::string_view n, Mode m, Owner o, bool w, std::string_view a,
                    std::string_view b)
      : s{n, m, o, w, a, b} {}
  constexpr Builder& arg(std::string_view key, Kind kind, std::string_view record = {}) {
    s.args[s.argc++] = Arg{key, kind, record};
    return *this;
  }
};
}  // namespace detail

inline constexpr auto TABLE = [] {
  using enum Mode;
  using enum Owner;
  using enum Kind;
  return std::array{
#define NUPI_CMD(name, mode, owner, window, answer, body) \
  detail::Builder(#name, mode, owner, window != 0, answer, #body)
#define NUPI_ARG(key, kind) .arg(#key, kind)
#define NUPI_REC(key, kind, record) .arg(#key, kind, record)
#define NUPI_END(name) .s,
#include "commands.def"
#undef NUPI_CMD
#undef NUPI_ARG
#undef NUPI_REC
#undef NUPI_END
  };
}();

inline constexpr std::size_t COUNT = TABLE.size();

constexpr const Info& info(Id id) { return TABLE[static_cast<std::size_t>(id)]; }

// Exact, case-sensitive match of the whole name; no allocation, no hashing:
// the length picks a group and the name is compared with that group only.
std::optional<Id> find(std::string_view name) noexcept;

// Shortest and longest known names.
inline constexpr std::size_t kMinName = 7;
inline constexpr std::size_t kMaxName = 27;

std::string_view owner_name(Owner o);
std::string_view kind_name(Kind k);

}  // namespace nupi::commands
