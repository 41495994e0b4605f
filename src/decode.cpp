/*
 * Turns what a page sent into typed C++ values, or into the full text its call fails with. Control
 * enters at arg, which refuses a bytes payload, looks up the key and passes the JSON found to
 * value; value picks a reader by Kind at compile time. A reader's message travels back unchanged
 * through std::expected, and arg wraps it once with the key and command. The only shared state is
 * a constant null, so calls may come in any order. A new Kind needs its type in the header, a
 * branch in value and a line in the instantiation list at the end.
 */
#include "decode.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "dictate/stream/stream.hpp"

namespace nupi::decode {
namespace {

// A float as the decoder writes it: always with a fraction or an exponent.
std::string float_text(double d) {
  // NaN and the infinities go first: they contain none of '.', 'e' or 'E', so the suffix step
  // below would turn them into text like "inf.0".
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  // fmt writes 5.0 as "5", which would look like an integer in a message, so it becomes "5.0";
  // "2.5" and "1e+30" stay as they are.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// A string the way the decoder quotes it.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  // The unsigned type matters: as signed chars, UTF-8 bytes above 0x7F would be negative, pass the
  // test for control characters and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Stands in for an absent key, so optional kinds take the same path through value as an explicit
// null.
const Json NULL_JSON = nullptr;

}  // namespace

std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    // The JSON library keeps signed and unsigned integers as separate types. Each is read at its
    // own width, and both print as "integer".
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Json::value_t::string: return "string " + quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "nothing";
  }
  // Every type has a case above; this return is only for an enum value outside the list.
  return "value";
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(v), expected);
}

namespace {

// Nothing is converted: 1 and "true" are refused like any other wrong type. The check also keeps
// get from throwing, as in the readers below.
std::expected<bool, std::string> as_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected(invalid_type(v, "a boolean"));
}

std::expected<std::string, std::string> as_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(invalid_type(v, "a string"));
}

// Integers are accepted too and become doubles, so beyond 2^53 they may be rounded.
std::expected<double, std::string> as_number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::unexpected(invalid_type(v, "f64"));
}

std::expected<std::uint64_t, std::string> as_u64(const Json& v) {
  // This test comes first because is_number_integer is true for unsigned values as well; read as
  // signed, one above the int64 maximum would turn negative.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    // The type is right but the range is not, so the wording changes: -1 gives "invalid value:
    // integer `-1`, expected u64", while 3.0 gets the invalid-type text below.
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", i));
  }
  return std::unexpected(invalid_type(v, "u64"));
}

std::expected<std::int64_t, std::string> as_i64(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", u));
  }
  return std::unexpected(invalid_type(v, "i64"));
}

// Reads each element with `one` and stops at the first failure, whose message is returned without
// its position. What was gathered so far is dropped; an empty array gives an empty vector.
template <class T, class F>
std::expected<std::vector<T>, std::string> as_array(const Json& v, F&& one) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto r = one(item);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

constexpr std::string_view SCHEDULED = "struct Scheduled";

std::expected<records::Scheduled, std::string> as_scheduled(const Json& v) {
  records::Scheduled s;
  if (v.is_array()) {
    // The exact length keeps the indexing below in range. It also means that the array form cannot
    // leave the subtitle out, as the map form can.
    if (v.size() != 5)
      return std::unexpected(fmt::format("invalid length {}, expected {} with 5 elements", v.size(), SCHEDULED));
    auto id = as_string(v[0]); if (!id) return std::unexpected(id.error());
    auto title = as_string(v[1]); if (!title) return std::unexpected(title.error());
    auto sub = as_string(v[2]); if (!sub) return std::unexpected(sub.error());
    auto body = as_string(v[3]); if (!body) return std::unexpected(body.error());
    auto after = as_number(v[4]); if (!after) return std::unexpected(after.error());
    // Values are placed by position, so this order must match the order of members in
    // records::Scheduled.
    return records::Scheduled{*id, *title, *sub, *body, *after};
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v, SCHEDULED));
  // The declared return type is the reader's own, so one lambda serves both strings and numbers. A
  // key that is present with null is not missing: it reaches the reader and fails as an invalid
  // type.
  auto field = [&](const char* key, auto&& conv) -> decltype(conv(v)) {
    auto it = v.find(key);
    if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    return conv(*it);
  };
  // Fields are read in a fixed order and the first failure returns, so this order decides which
  // message a page sees when several are wrong. Unknown keys are ignored.
  auto id = field("eventId", as_string);
  if (!id) return std::unexpected(id.error());
  auto title = field("title", as_string);
  if (!title) return std::unexpected(title.error());
  // Only an absent subtitle is allowed and leaves the string empty; a null one is refused.
  if (auto it = v.find("subtitle"); it != v.end()) {
    auto sub = as_string(*it);
    if (!sub) return std::unexpected(sub.error());
    s.subtitle = std::move(*sub);
  }
  auto body = field("body", as_string);
  if (!body) return std::unexpected(body.error());
  auto after = field("after", as_number);
  if (!after) return std::unexpected(after.error());
  s.eventId = std::move(*id);
  s.title = std::move(*title);
  s.body = std::move(*body);
  s.after = *after;
  return s;
}

std::string record_expected(std::string_view record) {
  return record.empty() ? std::string("a map") : fmt::format("struct {}", record);
}

}  // namespace

template <Kind K>
std::expected<cpp_t<K>, std::string> value(const Json& v, std::string_view record) {
  // The branches return different types, so the choice has to be made with if constexpr; an
  // ordinary if would not compile.
  if constexpr (K == Kind::Bool) return as_bool(v);
  else if constexpr (K == Kind::OptBool) {
    // Null is a success holding an empty optional, which callers must tell apart from a failed
    // read.
    if (v.is_null()) return std::optional<bool>{};
    auto b = as_bool(v);
    if (!b) return std::unexpected(std::move(b.error()));
    return std::optional<bool>(*b);
  } else if constexpr (K == Kind::Str) return as_string(v);
  else if constexpr (K == Kind::OptStr) {
    if (v.is_null()) return std::optional<std::string>{};
    auto str = as_string(v);
    if (!str) return std::unexpected(std::move(str.error()));
    return std::optional<std::string>(std::move(*str));
  } else if constexpr (K == Kind::Number) return as_number(v);
  else if constexpr (K == Kind::U64) return as_u64(v);
  else if constexpr (K == Kind::IntArray) return as_array<std::int64_t>(v, as_i64);
  else if constexpr (K == Kind::StrArray) return as_array<std::string>(v, as_string);
  else if constexpr (K == Kind::Record) {
    // A recognition ticket is read here, so one that does not read is
    // refused in the argument wording before any dictation starts.
    if (record == "Ticket" && (v.is_object() || v.is_array())) {
      // The parsed ticket serves only as a check; the caller gets the original JSON. A ticket that
      // is neither map nor array falls through to the invalid-type message below.
      if (auto t = dictate::stream::read_ticket(v); !t) return std::unexpected(std::move(t.error()));
      return v;
    }
    // The tray's words and a settled dictation's measurements may also come
    // in their array form; their owners read it.
    if (v.is_object() || ((record == "TrayWords" || record == "Measured") && v.is_array())) return v;
    // Only the outer shape is checked here, not the fields. A number for the record "Layout" would
    // read "expected struct Layout"; without a record name it is "expected a map".
    return std::unexpected(invalid_type(v, record_expected(record)));
  } else if constexpr (K == Kind::OptRecord) {
    // The pill's layout may come as its array of eight; its reader takes both.
    if (v.is_object() || v.is_null() || (record == "Layout" && v.is_array())) return v;
    return std::unexpected(invalid_type(v, record_expected(record)));
  } else if constexpr (K == Kind::Any) return v;
  else if constexpr (K == Kind::ScheduledArray) return as_array<records::Scheduled>(v, as_scheduled);
}

// Messages nest: a missing `id` for command `open` reads "invalid args `id` for command `open`:
// command open missing required key id".
std::string args_error(std::string_view command, std::string_view key, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

namespace {
// Must list exactly the kinds whose branch in value accepts null. arg returns that result without
// wrapping, so a kind added here by mistake would fail without its key and command.
constexpr bool admits_null(Kind k) {
  return k == Kind::OptBool || k == Kind::OptStr || k == Kind::OptRecord || k == Kind::Any;
}
}  // namespace

template <Kind K>
std::expected<cpp_t<K>, std::string> arg(const Input& in, std::string_view command,
                                         std::string_view key, std::string_view record) {
  // A bytes payload has no keys, so even optional arguments fail here instead of reading as
  // absent.
  if (std::holds_alternative<Bytes>(in))
    return std::unexpected(args_error(command, key, bytes_payload(command, key)));
  const Json& obj = std::get<Json>(in);
  const Json* v = nullptr;
  // JSON that is not an object counts as having no keys: optional kinds then give null or empty,
  // and the others report a missing key.
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end()) v = &*it;
  }
  if (!v) {
    if constexpr (admits_null(K)) return value<K>(NULL_JSON, record);
    return std::unexpected(args_error(command, key, missing_key(command, key)));
  }
  auto r = value<K>(*v, record);
  if (!r) return std::unexpected(args_error(command, key, r.error()));
  return r;
}

// The template bodies live in this source file, so other files can link only to the kinds
// instantiated here. Both value and arg are produced for each.
#define NUPI_INSTANTIATE(K)                                                                  \
  template std::expected<cpp_t<Kind::K>, std::string> value<Kind::K>(const Json&,            \
                                                                    std::string_view);       \
  template std::expected<cpp_t<Kind::K>, std::string> arg<Kind::K>(                          \
      const Input&, std::string_view, std::string_view, std::string_view);
NUPI_INSTANTIATE(Bool)
NUPI_INSTANTIATE(OptBool)
NUPI_INSTANTIATE(Str)
NUPI_INSTANTIATE(OptStr)
NUPI_INSTANTIATE(Number)
NUPI_INSTANTIATE(U64)
NUPI_INSTANTIATE(IntArray)
NUPI_INSTANTIATE(StrArray)
NUPI_INSTANTIATE(Record)
NUPI_INSTANTIATE(OptRecord)
NUPI_INSTANTIATE(Any)
NUPI_INSTANTIATE(ScheduledArray)
#undef NUPI_INSTANTIATE

}  // namespace nupi::decode
