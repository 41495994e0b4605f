/*
 * Parses JSON into an ordered tree and words the errors for bad arguments and types.
 * Json::sax_parse feeds each event to Reader, which makes its own checks before passing the event
 * to the library's tree builder. A false answer stops the parse, and parse then returns the
 * message kept in error_.
 */
#include "base/records.hpp"

#include <set>

namespace base::records {

namespace {

// The JSON reader's own tree builder, refusing a key given twice and nesting
// deeper than MAX_DEPTH. Errors are kept, not thrown: some callers read many
// lines that may not parse, and a throw per line is what costs there.
class Reader : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  // The false tells the base builder not to throw on errors.
  explicit Reader(Json& out) : Base(out, false) {}

  // sax_parse is a template over the handler's type, so these methods take the place of the base's
  // without being virtual.
  bool start_object(std::size_t n) {
    if (!deeper()) return false;
    seen_.emplace_back();
    return Base::start_object(n);
  }
  bool end_object() {
    --depth_;
    if (!seen_.empty()) seen_.pop_back();
    return Base::end_object();
  }
  bool start_array(std::size_t n) { return deeper() && Base::start_array(n); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool key(std::string& k) {
    // Each open object has its own set of keys: {"a":1,"b":{"a":2}} passes, while {"a":1,"a":2}
    // stops at the second "a".
    if (!seen_.empty() && !seen_.back().insert(k).second) {
      error_ = fmt::format("duplicate field `{}`", k);
      return false;
    }
    return Base::key(k);
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool deeper() {
    // Objects and arrays count together: level 256 is accepted, level 257 refused.
    if (++depth_ <= MAX_DEPTH) return true;
    error_ = fmt::format("nested deeper than {} levels", MAX_DEPTH);
    return false;
  }

  std::vector<std::set<std::string>> seen_;
  std::size_t depth_ = 0;
  std::string error_;
};

}  // namespace

std::expected<Json, std::string> parse(std::string_view text) {
  Json out;
  Reader reader(out);
  // Text left over after the first value is an error too, as sax_parse is strict by default.
  if (!Json::sax_parse(text.begin(), text.end(), &reader)) return std::unexpected(reader.error());
  return out;
}

std::string arg_error(std::string_view arg, std::string_view command, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", arg, command, message);
}

std::string shown(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace base::records
