// The strict record reader of command arguments and server answers: JSON
// that refuses a key given twice, and fields read by key or, in the array
// form, by place, with the JSON reader's own wording of what went wrong.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace base::records {

using Json = nlohmann::ordered_json;
using Err = std::unexpected<std::string>;

// Deeper documents are refused: copying or writing out a value recurses
// once per level, and a few hundred kilobytes of "[[[[" would overflow the
// stack of whoever holds the value.
inline constexpr std::size_t MAX_DEPTH = 256;

// Parses JSON text; a key given twice in one object is refused with
// "duplicate field `key`", nesting past MAX_DEPTH with "nested deeper than
// 256 levels". Other errors carry the parser's message.
std::expected<Json, std::string> parse(std::string_view text);

// The app shell's wording of an argument that did not read:
// "invalid args `req` for command `upload_recording`: missing field `client`".
std::string arg_error(std::string_view arg, std::string_view command, std::string_view message);

// How a value shows in a type error, after the JSON reader's usual wording.
std::string shown(const Json& v);

// Field access by key for an object, or by place for the array form.
class Fields {
 public:
  Fields(const Json& value, std::string_view name, std::vector<std::string_view> keys)
      : value_(value), name_(name), keys_(std::move(keys)), least_(keys_.size()) {}
  // The short array form: places from `least` on may be left off (absent).
  Fields(const Json& value, std::string_view name, std::vector<std::string_view> keys, std::size_t least)
      : value_(value), name_(name), keys_(std::move(keys)), least_(least) {}

  std::expected<void, std::string> shape() const {
    if (value_.is_object()) return {};
    if (value_.is_array()) {
      if (value_.size() < least_ || value_.size() > keys_.size())
        return Err(fmt::format("invalid length {}, expected struct {} with {} elements", value_.size(),
                               name_, keys_.size()));
      return {};
    }
    return Err(fmt::format("invalid type: {}, expected struct {}", shown(value_), name_));
  }

  // The value under a key, or nullptr when absent.
  const Json* at(std::string_view key) const {
    if (value_.is_array()) {
      for (std::size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i] == key) return i < value_.size() ? &value_[i] : nullptr;
      return nullptr;
    }
    auto it = value_.find(std::string(key));
    return it == value_.end() ? nullptr : &*it;
  }

  std::expected<std::string, std::string> text(std::string_view key) const {
    const Json* v = at(key);
    if (!v) return Err(fmt::format("missing field `{}`", key));
    if (!v->is_string()) return Err(fmt::format("invalid type: {}, expected a string", shown(*v)));
    return v->get<std::string>();
  }

  std::expected<std::optional<std::string>, std::string> maybe_text(std::string_view key) const {
    const Json* v = at(key);
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return Err(fmt::format("invalid type: {}, expected a string", shown(*v)));
    return std::optional<std::string>(v->get<std::string>());
  }

  std::expected<double, std::string> number(std::string_view key) const {
    const Json* v = at(key);
    if (!v) return Err(fmt::format("missing field `{}`", key));
    if (!v->is_number()) return Err(fmt::format("invalid type: {}, expected f64", shown(*v)));
    return v->get<double>();
  }

  std::expected<std::optional<double>, std::string> maybe_number(std::string_view key) const {
    const Json* v = at(key);
    if (!v || v->is_null()) return std::optional<double>{};
    if (!v->is_number()) return Err(fmt::format("invalid type: {}, expected f64", shown(*v)));
    return std::optional<double>(v->get<double>());
  }

  std::expected<std::int64_t, std::string> i64(std::string_view key) const {
    const Json* v = at(key);
    if (!v) return Err(fmt::format("missing field `{}`", key));
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Err(fmt::format("invalid value: integer `{}`, expected i64", u));
      return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return Err(fmt::format("invalid type: {}, expected i64", shown(*v)));
  }

  std::expected<std::optional<std::uint64_t>, std::string> maybe_unsigned(std::string_view key,
                                                                          std::uint64_t max,
                                                                          std::string_view kind) const {
    const Json* v = at(key);
    if (!v || v->is_null()) return std::optional<std::uint64_t>{};
    return unsigned_of(*v, max, kind);
  }

  std::expected<bool, std::string> flag(std::string_view key) const {
    const Json* v = at(key);
    if (!v) return false;
    if (!v->is_boolean()) return Err(fmt::format("invalid type: {}, expected a boolean", shown(*v)));
    return v->get<bool>();
  }

  static std::expected<std::uint64_t, std::string> unsigned_of(const Json& v, std::uint64_t max,
                                                               std::string_view kind) {
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
      auto u = v.get<std::uint64_t>();
      if (u > max) return Err(fmt::format("invalid value: integer `{}`, expected {}", u, kind));
      return u;
    }
    if (v.is_number_integer())
      return Err(fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), kind));
    return Err(fmt::format("invalid type: {}, expected {}", shown(v), kind));
  }

 private:
  const Json& value_;
  std::string_view name_;
  std::vector<std::string_view> keys_;
  std::size_t least_;
};

}  // namespace base::records

// Unwraps an expected into `var` or returns its error from the enclosing
// function (which returns an expected with a string error).
#ifndef TAKE
#define TAKE(var, expr)                                  \
  auto var##_r = (expr);                                 \
  if (!var##_r) return Err(std::move(var##_r.error()));  \
  auto var = std::move(*var##_r)
#endif
