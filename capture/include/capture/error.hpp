#pragma once
// The capture plug-in's one failure value: a kind and an English message.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace capture {

struct Error {
    enum class Kind { Io, Encode, Denied, Permission, Capture, Unsupported, State };

    Kind kind = Kind::State;
    std::string message;

    static Error io(std::string m) { return {Kind::Io, std::move(m)}; }
    static Error encode(std::string m) { return {Kind::Encode, std::move(m)}; }
    static Error denied(std::string m) { return {Kind::Denied, std::move(m)}; }
    static Error permission(std::string m) { return {Kind::Permission, std::move(m)}; }
    static Error capture(std::string m) { return {Kind::Capture, std::move(m)}; }
    static Error unsupported(std::string m) { return {Kind::Unsupported, std::move(m)}; }
    static Error state(std::string m) { return {Kind::State, std::move(m)}; }

    // The text shown to the user, written to logs and sent to the pages.
    std::string text() const;

    bool operator==(const Error&) const = default;
};

std::string_view kind_name(Error::Kind kind);

// An error travels to the pages as one JSON string: its text.
void to_json(nlohmann::json& j, const Error& e);

}  // namespace capture
