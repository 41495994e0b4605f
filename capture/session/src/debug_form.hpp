#pragma once
// The debug forms the watchdog's log lines print: texts in double quotes
// with escapes, None or Some(…) for what may be absent.

#include <optional>
#include <string>

#include <fmt/format.h>

#include "capture/session/models.hpp"

namespace capture::session {

inline std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

inline std::string debug(const std::optional<std::string>& s) { return s ? "Some(" + quoted(*s) + ")" : "None"; }

inline std::string debug(const std::optional<Missing>& m) {
    if (!m) return "None";
    switch (*m) {
        case Missing::NoDevice: return "Some(NoDevice)";
        case Missing::Denied: return "Some(Denied)";
        case Missing::Failed: return "Some(Failed)";
    }
    return "None";
}

}  // namespace capture::session
