/*
 * Builds a one-line description of the system and its sound server, and parses an uptime figure.
 * machine::os gathers the raw text from /etc/os-release and a server session, and os_words formats
 * it. An unreadable file or an unreachable server leaves its part empty instead of failing.
 */
#include "capture/linux/machine.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>

#include "base/text.hpp"
#include "capture/linux/session.hpp"

namespace capture::linux::machine {

std::string os() {
    std::string text;
    if (std::ifstream in("/etc/os-release", std::ios::binary); in)
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::string name, version;
    if (auto s = pulse::Session::open()) {
        if (auto server = s->server()) {
            name = server->name;
            version = server->version;
        }
    }
    return linux_way::os_words(text, name, version);
}

}  // namespace capture::linux::machine

namespace capture::linux_way {

namespace {
using base::trim;
constexpr auto ws = base::is_space;

std::optional<std::string> value_of(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Requiring = right after the key makes the match exact: NAME accepts NAME=x but neither
        // NAME_X=x nor PRETTY_NAME=x.
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
            // Trimming comes first so that outer whitespace cannot hide the quotes; spaces inside
            // the quotes stay.
            std::string_view v = trim(line.substr(key.size() + 1));
            while (!v.empty() && v.front() == '"') v.remove_prefix(1);
            while (!v.empty() && v.back() == '"') v.remove_suffix(1);
            return std::string(v);
        }
    }
    return std::nullopt;
}
}  // namespace

std::string os_words(std::string_view os_release, std::string_view server_name, std::string_view server_version) {
    // NAME is tried only when PRETTY_NAME is absent; an empty PRETTY_NAME still counts as found.
    std::string system = value_of(os_release, "PRETTY_NAME").or_else([&] { return value_of(os_release, "NAME"); })
                             .value_or("Linux");
    std::string words;
    for (std::string_view part : {trim(server_name), trim(server_version)}) {
        if (part.empty()) continue;
        if (!words.empty()) words += ' ';
        words += part;
    }
    // With no os-release text, name "srv" and version "1.2", the result is "Linux · srv 1.2";
    // without server words the separator goes too.
    if (words.empty()) return system;
    return system + " \u00b7 " + words;
}

std::optional<double> uptime(std::string_view text) {
    while (!text.empty() && ws(text.front())) text.remove_prefix(1);
    size_t end = 0;
    while (end < text.size() && !ws(text[end])) ++end;
    std::string_view piece = text.substr(0, end);
    if (piece.empty()) return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // The whole first word must be a number: "12.5 40" gives 12.5, while "12x", "inf" and "-1"
    // give nullopt.
    if (ec != std::errc{} || p != piece.data() + piece.size() || !std::isfinite(v) || v < 0) return std::nullopt;
    return v;
}

}  // namespace capture::linux_way
