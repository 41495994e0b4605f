/*
 * Holds the process-wide recording state, the folder and time helpers, and the front door for
 * commands invoked by name. A call enters at route, which strips the optional prefix, looks the
 * name up in the command table and checks the arguments against a per-command list before it
 * answers. The recording state sits behind one mutex, while the closing and sealed flags are
 * atomics beside it. Sealing succeeds only while nothing is live or closing.
 */
#include "capture/plugin.hpp"

#include <array>
#include <cstdio>
#include <fmt/format.h>
#include <sys/stat.h>
#include <system_error>

namespace capture {

// Built on first use, which C++ makes thread-safe; later calls return the same object. Its live
// field is read under its mutex.
CaptureState& capture_state() {
    static CaptureState state;
    return state;
}

namespace limit {
std::atomic<bool> CLOSING{false};
bool closing() { return CLOSING.load(); }
}  // namespace limit

// Looks at live first and at the closing flag second. A stop that raises the flag before it clears
// live is therefore seen as recording all the way through, with no gap between the two reads.
bool is_recording() {
    auto& s = capture_state();
    {
        std::lock_guard lock(s.mutex);
        if (s.live) return true;
    }
    return limit::closing();
}

namespace commands {

std::atomic<bool> SEALED{false};

// The lock is held across both the check and the exchange, so live cannot change between them for
// code that sets it under the same mutex. True goes only to the call that turned the flag on: a
// second call gets false, as does one made during a recording.
bool seal() {
    auto& s = capture_state();
    std::lock_guard lock(s.mutex);
    if (s.live || limit::closing()) return false;
    bool was = SEALED.exchange(true);
    return !was;
}

bool sealed() { return SEALED.load(); }

void unseal() { SEALED.store(false); }

}  // namespace commands

std::expected<std::filesystem::path, Error> recordings_dir(const std::filesystem::path& app_local_data) {
    if (app_local_data.empty()) return std::unexpected(Error::io("the app data folder is unknown"));
    auto dir = app_local_data / "recordings";
    std::error_code ec;
    // True only when this call created the folder, so a folder that was already there keeps its
    // permissions.
    bool made = std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(Error::io(ec.message()));
    // The recordings are the user's own: a new folder is theirs only.
    if (made) ::chmod(dir.c_str(), 0700);
    if (!std::filesystem::is_directory(dir, ec)) return std::unexpected(Error::io(fmt::format("{} is not a folder", dir.string())));
    return dir;
}

uint64_t millis_since_epoch(std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    if (ns < 0) return 0;
    auto u = static_cast<uint64_t>(ns);
    // Whole seconds and the remainder are converted apart, and the fraction is cut off: 1500999999
    // ns gives 1000 + 500 = 1500 ms.
    return u / 1'000'000'000 * 1000 + (u % 1'000'000'000) / 1'000'000;
}

uint64_t now_millis_u64() { return millis_since_epoch(std::chrono::system_clock::now()); }

void log(std::string_view text) {
    std::string line = "[nupi] ";
    line.append(text);
    line.push_back('\n');
    // One fwrite for the finished line, because stdio locks the stream per call and lines from
    // several threads then do not mix.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

namespace plugin {

namespace {
// A name has to stand here before route accepts it, whatever args_of lists. The size is written
// out, so it must grow with the table; too large a number would leave blank entries for find to
// walk over.
constexpr std::array<Command, 18> COMMANDS{{
    {"start_capture", Runs::Task},
    {"stop_capture", Runs::Task},
    {"pause_capture", Runs::Task},
    {"resume_capture", Runs::Task},
    {"capture_status", Runs::Task},
    {"set_capture_limit", Runs::Task},
    {"list_devices", Runs::Task},
    {"choose_device", Runs::Task},
    {"list_sources", Runs::Task},
    {"mic_levels", Runs::Task},
    {"orphan_recordings", Runs::Task},
    {"audio_session_processes", Runs::Task},
    {"start_all_day", Runs::Task},
    {"stop_all_day", Runs::Task},
    {"all_day_ack", Runs::Task},
    {"all_day_live", Runs::Task},
    {"all_day_status", Runs::Task},
    {"live_assist", Runs::AtOnce},
}};
}  // namespace

std::span<const Command> commands() { return COMMANDS; }

std::optional<Command> find(std::string_view name) {
    for (const auto& c : COMMANDS)
        if (c.name == name) return c;
    return std::nullopt;
}

std::optional<Command> find_invoked(std::string_view invoked) {
    // Removed at most once, and a name without the prefix is looked up as it is.
    if (invoked.starts_with(PREFIX)) invoked.remove_prefix(PREFIX.size());
    return find(invoked);
}

}  // namespace plugin

namespace {

enum class Arg { Required, Nullable };

struct ArgSpec {
    std::string_view key;
    Arg kind;
    nlohmann::json::value_t type;  // null: any
};

// Which arguments each command reads from the page. A nullable argument may
// also be missing; any other missing or ill-typed one rejects the call.
std::vector<ArgSpec> args_of(std::string_view name) {
    using V = nlohmann::json::value_t;
    if (name == "start_capture" || name == "set_capture_limit" || name == "all_day_ack" || name == "live_assist")
        return {{"payload", Arg::Required, V::object}};
    if (name == "start_all_day" || name == "stop_all_day") return {{"payload", Arg::Nullable, V::object}};
    if (name == "choose_device") return {{"which", Arg::Required, V::string}, {"uid", Arg::Nullable, V::string}};
    if (name == "mic_levels") return {{"uids", Arg::Required, V::array}};
    return {};
}

}  // namespace

// Returns the first problem in the order of args_of, or nothing when the arguments fit. Keys that
// no spec names are ignored. Arguments that are not an object count as having no keys, so they
// pass only for commands without a required one.
std::optional<Error> check_args(std::string_view name, const nlohmann::json& args) {
    for (const auto& spec : args_of(name)) {
        const nlohmann::json* v = nullptr;
        if (args.is_object()) {
            auto it = args.find(spec.key);
            if (it != args.end()) v = &*it;
        }
        bool absent = v == nullptr || v->is_null();
        if (absent) {
            if (spec.kind == Arg::Nullable) continue;
            return Error::state(fmt::format("invalid args `{}` for command `{}`: missing", spec.key, name));
        }
        bool ok = v->type() == spec.type;
        if (ok && spec.key == "uids") {
            // The array must hold strings throughout: ["a", 1] is rejected, while an empty array
            // passes.
            for (const auto& u : *v) ok = ok && u.is_string();
        }
        if (!ok) return Error::state(fmt::format("invalid args `{}` for command `{}`: wrong type", spec.key, name));
    }
    return std::nullopt;
}

std::optional<std::expected<nlohmann::json, Error>> route(std::string_view command, const nlohmann::json& args) {
    auto cmd = plugin::find_invoked(command);
    // An empty result means the name is not in the table, so the caller can tell it from an error
    // about a known command.
    if (!cmd) return std::nullopt;
    if (auto bad = check_args(cmd->name, args)) return std::unexpected(*bad);
    if (cmd->name == "audio_session_processes")
        return std::unexpected(Error::unsupported("Audio session process names are unavailable"));
    return std::unexpected(Error::state(fmt::format("{} is not yet available", cmd->name)));
}

}  // namespace capture
