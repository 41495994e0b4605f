#pragma once
// The capture plug-in's face to the main program: command routing, the
// managed recording state, the seal, and small shared helpers. Free of any
// toolkit so the main program wraps it into its shell plug-in.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capture/error.hpp"
#include "capture/mixer.hpp"

namespace capture {

// One running recording. Its session fields are filled in by the session
// code; the mixer is shared with the capture threads.
struct Live {
    mixer::Handle mixer;
    std::filesystem::path path;
    uint64_t generation = 0;
    bool stopping = false;
    std::optional<std::string> meeting_id;
};

struct CaptureState {
    std::mutex mutex;
    std::optional<Live> live;
};

// The process-wide state the plug-in's set-up registers.
CaptureState& capture_state();

// true while a recording is held, or while the length limit still closes one.
bool is_recording();

namespace limit {
// The length limit is closing a recording whose Live already left the state.
extern std::atomic<bool> CLOSING;
bool closing();
}  // namespace limit

namespace commands {
extern std::atomic<bool> SEALED;
// Stops new recordings for an update hand-over; true only when this call sealed.
bool seal();
bool sealed();
void unseal();
}  // namespace commands

// The folder "recordings" inside the app-local data folder, created on demand.
std::expected<std::filesystem::path, Error> recordings_dir(const std::filesystem::path& app_local_data);

uint64_t now_millis_u64();
uint64_t millis_since_epoch(std::chrono::system_clock::time_point t);

// "[nupi] " + text on standard error.
void log(std::string_view text);

namespace plugin {

inline constexpr std::string_view NAME = "capture";
inline constexpr std::string_view PREFIX = "plugin:capture|";

enum class Runs { Task, AtOnce };

struct Command {
    std::string_view name;
    Runs runs;
};

// The plug-in's commands, in manifest order.
std::span<const Command> commands();
// The command of that exact name (case counts), or none: not ours.
std::optional<Command> find(std::string_view name);
// Accepts "plugin:capture|name" or a bare name.
std::optional<Command> find_invoked(std::string_view invoked);

}  // namespace plugin

// The argument error of a call to that command, or none when its
// arguments are present and of their types.
std::optional<Error> check_args(std::string_view name, const nlohmann::json& args);

// Runs one command with its JSON arguments (an object keyed by argument name).
// nullopt: not a capture command, the caller answers "unknown command".
std::optional<std::expected<nlohmann::json, Error>> route(std::string_view command, const nlohmann::json& args);

}  // namespace capture
