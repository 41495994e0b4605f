/*
 * Turns an Error into words for people and its kind into a fixed name; JSON carries only the
 * words, so just a Denied error can be told apart there, by its prefix.
 */
#include "capture/error.hpp"

#include <nlohmann/json.hpp>

namespace capture {

std::string Error::text() const {
    if (kind == Kind::Denied) return "permission denied: " + message;
    return message;
}

std::string_view kind_name(Error::Kind kind) {
    switch (kind) {
        case Error::Kind::Io: return "Io";
        case Error::Kind::Encode: return "Encode";
        case Error::Kind::Denied: return "Denied";
        case Error::Kind::Permission: return "Permission";
        case Error::Kind::Capture: return "Capture";
        case Error::Kind::Unsupported: return "Unsupported";
        case Error::Kind::State: return "State";
    }
    // Reached only by a value outside the enumerators.
    return "State";
}

void to_json(nlohmann::json& j, const Error& e) { j = e.text(); }

}  // namespace capture
