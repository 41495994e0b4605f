/*
 * Turns the JSON payloads of the start, stop and acknowledge commands into plain records and
 * settles how long a day may last. Each reader deals with an absent payload first, then checks the
 * payload's shape before taking a field, so a wrong shape is reported ahead of a wrong value.
 */
#include "capture/day/args.hpp"

#include <cmath>

namespace capture::day {

using base::records::Err;
using base::records::Fields;
using base::records::Json;

std::expected<StartDay, std::string> read_start_day(const Json* payload) {
    if (!payload || payload->is_null()) return StartDay{};
    Fields f(*payload, "StartDay", {"limitSec", "micUid", "outputUid"});
    if (auto s = f.shape(); !s) return Err(s.error());
    TAKE(limit, f.maybe_number("limitSec"));
    TAKE(mic, f.maybe_text("micUid"));
    TAKE(output, f.maybe_text("outputUid"));
    // Filled in StartDay's member order, where limitSec comes last, not in the order of the names
    // above.
    return StartDay{std::move(mic), std::move(output), limit};
}

std::expected<StopDay, std::string> read_stop_day(const Json* payload) {
    if (!payload || payload->is_null()) return StopDay{};
    // The array form may leave out its one value.
    if (payload->is_array() && payload->empty()) return StopDay{};
    Fields f(*payload, "StopDay", {"keepHeld"});
    if (auto s = f.shape(); !s) return Err(s.error());
    TAKE(keep, f.flag("keepHeld"));
    return StopDay{keep};
}

std::expected<AckDay, std::string> read_ack_day(const Json* payload) {
    if (!payload || payload->is_null()) return Err(std::string("invalid type: null, expected struct AckDay"));
    Fields f(*payload, "AckDay", {"id"});
    if (auto s = f.shape(); !s) return Err(s.error());
    TAKE(id, f.text("id"));
    return AckDay{std::move(id)};
}

double limit_of(const StartDay& start) {
    constexpr double DAY_LIMIT = 43200.0;
    // 0, -5 and NaN fall back to 43200; 0.5 is taken as it stands.
    if (start.limitSec && *start.limitSec > 0 && !std::isnan(*start.limitSec)) return *start.limitSec;
    return DAY_LIMIT;
}

}  // namespace capture::day
