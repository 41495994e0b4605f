#pragma once
// The all-day commands' argument records, read like the notes client's:
// an object by key, or an array of the values in order, with the JSON
// reader's own wording of what went wrong.

#include <expected>
#include <optional>
#include <string>

#include <base/records.hpp>

namespace capture::day {

struct StartDay {
    std::optional<std::string> micUid;
    std::optional<std::string> outputUid;
    std::optional<double> limitSec;
};

struct StopDay {
    bool keepHeld = false;
};

struct AckDay {
    std::string id;
};

// A missing or null payload gives the defaults.
std::expected<StartDay, std::string> read_start_day(const base::records::Json* payload);
std::expected<StopDay, std::string> read_stop_day(const base::records::Json* payload);
std::expected<AckDay, std::string> read_ack_day(const base::records::Json* payload);

// The day's limit: a given limit above 0, else twelve hours.
double limit_of(const StartDay& start);

}  // namespace capture::day
