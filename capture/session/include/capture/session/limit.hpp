#pragma once
// The recording-length limit: what the page orders, and when a running
// meeting recording is due to be closed.

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace capture::limit {

inline constexpr double DEFAULT_SEC = 43260.0;  // 12 hours and a minute
// A capture that delivers nothing keeps its recording open this long past
// the limit on the clock, then it is closed all the same.
inline constexpr double CLOCK_GRACE_SEC = 600.0;

struct Held {
    std::optional<double> limit;
    bool ordered = false;
    static Held at_start(std::optional<double> limit_sec);
    bool operator==(const Held&) const = default;
};

struct LimitOrder {
    std::optional<bool> account_only;
    std::optional<bool> remind_only;
    std::optional<double> stop_sec;
};

// An object, or the array form [accountOnly, remindOnly, stopSec].
std::expected<LimitOrder, std::string> parse_order(const nlohmann::json& value);

void apply(Held& held, const LimitOrder& order);

// Whether a recording at these readings must be closed now.
struct Reading {
    bool stopping = false;
    bool split = false;
    bool clock_runs = false;
    double clock_sec = 0;
    double written_sec = 0;
};
bool due(const Held& held, const Reading& r);

}  // namespace capture::limit
