/*
 * Ends a recording that has run past its allowed length. Held carries the limit in force,
 * parse_order and apply turn an order into a change of it, and due judges one reading of audio and
 * clock. Session::check_limit tests under the state lock, then takes finished_mutex_ and the state
 * lock again, in that order, tests once more and marks the recording as stopping. The stop itself
 * runs with only finished_mutex_ held, and its result goes to finished_.
 */
#include "capture/session/limit.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/records.hpp"
#include "capture/plugin.hpp"
#include "capture/session/last_words.hpp"
#include "capture/session/session.hpp"

namespace capture::limit {

namespace {

// Keeps three outcomes apart: absent or null is an empty optional, a boolean is its value, and
// anything else is an error text.
std::expected<std::optional<bool>, std::string> maybe_flag(const base::records::Json* v) {
    if (!v || v->is_null()) return std::optional<bool>{};
    if (!v->is_boolean())
        return std::unexpected(fmt::format("invalid type: {}, expected a boolean", base::records::shown(*v)));
    return std::optional<bool>(v->get<bool>());
}

}  // namespace

// Absent, zero and negative limits all become DEFAULT_SEC, so a recording starts with a limit in
// any case.
Held Held::at_start(std::optional<double> limit_sec) {
    Held h;
    h.limit = limit_sec && *limit_sec > 0 ? *limit_sec : DEFAULT_SEC;
    return h;
}

// Takes an object or an array in the order of KEYS: [null, false, 7200] sets remind_only to false
// and stop_sec to 7200. Missing trailing elements count as absent, more than three are refused.
std::expected<LimitOrder, std::string> parse_order(const nlohmann::json& value) {
    // Through the strict reader, so a key given twice is refused.
    auto parsed = base::records::parse(value.dump());
    if (!parsed) return std::unexpected(parsed.error());
    const auto& j = *parsed;
    static constexpr const char* KEYS[] = {"accountOnly", "remindOnly", "stopSec"};
    auto at = [&](int i) -> const base::records::Json* {
        if (j.is_array()) return static_cast<size_t>(i) < j.size() ? &j[static_cast<size_t>(i)] : nullptr;
        auto it = j.find(KEYS[i]);
        return it == j.end() ? nullptr : &*it;
    };
    if (j.is_array()) {
        if (j.size() > 3) return std::unexpected(fmt::format("invalid length {}, expected struct LimitOrder with 3 elements", j.size()));
    } else if (!j.is_object()) {
        return std::unexpected(fmt::format("invalid type: {}, expected struct LimitOrder", base::records::shown(j)));
    }
    LimitOrder o;
    auto account = maybe_flag(at(0));
    if (!account) return std::unexpected(account.error());
    auto remind = maybe_flag(at(1));
    if (!remind) return std::unexpected(remind.error());
    o.account_only = *account;
    o.remind_only = *remind;
    if (const auto* v = at(2); v && !v->is_null()) {
        if (!v->is_number())
            return std::unexpected(fmt::format("invalid type: {}, expected f64", base::records::shown(*v)));
        o.stop_sec = v->get<double>();
    }
    return o;
}

void apply(Held& held, const LimitOrder& order) {
    // Reminder and account orders carry texts for the page only.
    if (order.remind_only.value_or(false) || order.account_only.value_or(false)) return;
    std::optional<double> wanted;
    if (order.stop_sec && *order.stop_sec > 0) wanted = order.stop_sec;
    // The first order replaces the starting limit even with a lower one, or removes it if it has
    // no positive stopSec. After a first 7200, a later 3600 leaves 7200 and 10800 raises it. Once
    // removed, the limit stays off.
    if (!held.ordered) {
        held.limit = wanted;
    } else if (held.limit) {
        // After the first order the limit is raised or removed, never lowered.
        held.limit = wanted ? std::optional<double>(std::max(*held.limit, *wanted)) : std::nullopt;
    }
    held.ordered = true;
}

// Normally both the audio and the clock must reach the limit. With a limit of 3600, 3600 s written
// at clock 3610 is due, but 3000 s written is not until the clock passes 3600 plus
// CLOCK_GRACE_SEC. That second test catches a recording whose audio has fallen behind.
bool due(const Held& held, const Reading& r) {
    if (!held.limit || r.stopping || r.split || !r.clock_runs) return false;
    if (std::min(r.written_sec, r.clock_sec) >= *held.limit) return true;
    return r.clock_sec >= *held.limit + CLOCK_GRACE_SEC;
}

}  // namespace capture::limit

// ---- the running recording's limit ----

namespace capture::session {

namespace {
double frames_to_sec(uint64_t frames) { return static_cast<double>(frames) / 48000.0; }

// Takes the mixer's own mutex and counts the half that reaches further, so one silent or missing
// half does not hold the figure back.
double written_sec(const Running& live) {
    std::lock_guard m(live.mixer->mutex);
    return frames_to_sec(std::max(live.mixer->mixer.mic.end, live.mixer->mixer.sys.end));
}
}  // namespace

// The caller holds the state lock. The early return repeats the tests in due so that the mixer's
// mutex is taken only when the written length matters.
bool Session::due_live(const Running& live, Instant now) {
    limit::Reading r;
    r.stopping = live.stopping;
    r.split = live.split;
    r.clock_runs = live.running_since.has_value();
    r.clock_sec = live.wall_clock_sec(now);
    if (!live.held.limit || r.stopping || r.split || !r.clock_runs) return false;
    r.written_sec = written_sec(live);
    return limit::due(live.held, r);
}

// Having no recording is not an error, but one that is stopping refuses the order, since its limit
// no longer decides anything.
std::expected<void, Error> Session::set_capture_limit(const limit::LimitOrder& order) {
    std::lock_guard lock(state_.mutex);
    if (!running_) return {};
    if (running_->stopping) return std::unexpected(Error::state("the recording is already stopping"));
    limit::apply(running_->held, order);
    return {};
}

// Call it with neither lock held, since it takes both. The first look is cheap and leaves
// finished_mutex_ alone while nothing is due.
void Session::check_limit() {
    {
        std::lock_guard lock(state_.mutex);
        if (!running_ || !due_live(*running_, clock_.now())) return;
    }
    // Again under both locks: a stop in between wins.
    std::lock_guard finished(finished_mutex_);
    // Copied out while the state lock is held, because they are needed after stop_now, when the
    // running recording may no longer be read.
    std::optional<std::string> meeting_id;
    uint64_t started_at = 0;
    double audio = 0, clock = 0, limit_sec = 0;
    {
        std::lock_guard lock(state_.mutex);
        Instant now = clock_.now();
        if (!running_ || !due_live(*running_, now)) return;
        // From here due_live answers no and set_capture_limit refuses, so the stop is not started
        // twice from this path.
        running_->stopping = true;
        limit::CLOSING.store(true);
        publish(*running_);
        meeting_id = running_->meeting_id;
        started_at = running_->started_at;
        audio = written_sec(*running_);
        clock = running_->wall_clock_sec(now);
        limit_sec = running_->held.limit.value_or(0);
    }
    if (audio >= limit_sec) {
        log(fmt::format("the recording reached its limit at {:.0f} s of audio and no page stopped it; closing it the "
                        "way Спри does",
                        audio));
    } else {
        log(fmt::format("the recording passed its limit by {:.0f} s on the clock with {:.0f} s of audio written; "
                        "closing it the way Спри does",
                        clock - limit_sec, audio));
    }
    last_words::hear("recording_limit", fmt::format("{:.0f}", audio));
    auto stopped = stop_now();
    if (stopped) {
        finished_ = Finished{std::move(*stopped), std::move(meeting_id), started_at};
    } else {
        log(fmt::format("closing the recording at its limit: {}", stopped.error().text()));
    }
    // Cleared after success and failure alike.
    limit::CLOSING.store(false);
}

}  // namespace capture::session
