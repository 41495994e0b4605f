#include "base/records.hpp"

#include <set>

namespace base::records {

namespace {
struct Repeated {
  std::string key;
};
}  // namespace

std::expected<Json, std::string> parse(std::string_view text) {
  std::vector<std::set<std::string>> seen;
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        if (!seen.empty() && !seen.back().insert(key).second) throw Repeated{key};
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), watch);
  } catch (const Repeated& r) {
    return std::unexpected(fmt::format("duplicate field `{}`", r.key));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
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
