#pragma once
// The pages' all-day commands: start and stop the day, forget a meeting the
// page has taken over, and report the day (a light live record and the
// full summary with its closed meetings).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capture/day/args.hpp"
#include "capture/day/day.hpp"
#include "capture/error.hpp"
#include "capture/plugin.hpp"
#include "capture/session/session.hpp"

namespace capture::day {

using Json = base::records::Json;

// What the commands work with: the day, the recording session that carries
// it and its recording state, and the app-local data folder that holds
// "recordings".
struct Context {
    Days& days;
    session::Session& session;
    CaptureState& state;
    std::filesystem::path local_data;
};

inline constexpr std::string_view RUNNING_TEXT = "Записът вече върви.";
inline constexpr std::string_view STOPPING_TEXT = "Предишният запис още се затваря.";

// Epoch milliseconds of epoch seconds: truncated, 0 for negative or NaN,
// the largest value beyond it.
uint64_t epoch_ms(double sec);

// The day as the pages see it; the day's lock is held.
Json summary(const Day& day);

std::expected<Json, Error> start_all_day(Context& ctx, const StartDay& start);
// Asks the day loop to stop the day and waits, without a limit, for it.
Json stop_all_day(Days& days, const StopDay& stop);
std::expected<Json, Error> all_day_ack(Context& ctx, const AckDay& ack);
Json all_day_live(Days& days);
std::expected<Json, Error> all_day_status(Context& ctx);

// Runs the five commands with their JSON arguments; nullopt for any other.
std::optional<std::expected<Json, Error>> route(Context& ctx, std::string_view command, const nlohmann::json& args);

// The same on the process's day and the installed recording session.
std::optional<std::expected<Json, Error>> route(std::string_view command, const nlohmann::json& args,
                                                const std::filesystem::path& local_data);

// The commands that wait on files or on the day's stop, for the blocking pool.
bool blocks(std::string_view command);

}  // namespace capture::day
