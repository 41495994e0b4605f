/*
 * Turns the day's facts and plan into the journal's JSON text and back, and saves that text
 * through Day::persist. Reading is strict about types: the first member of the wrong type ends it
 * with a message that names what was found and what was expected. persist puts an unreadable
 * journal aside before it writes a new one, and collects its own failures in unjournaled.
 */
#include "capture/day/journal.hpp"

#include <cmath>

#include "capture/day/journal_file.hpp"
#include "capture/plugin.hpp"

#include <fmt/format.h>

namespace capture::day {

using base::records::Err;
using base::records::Json;
using base::records::shown;

namespace {

// An unset value and one that is not finite both become null, so the two look alike when read
// back.
Json number_or_null(const std::optional<double>& v) {
    if (!v || !std::isfinite(*v)) return nullptr;
    return *v;
}

// A member that is present must have its type; null reads as missing only
// where the member may be null.
std::expected<std::optional<double>, std::string> maybe_number(const Json& j, const char* key) {
    // A missing key and null both give an empty optional. Whole numbers are accepted, 3 being read
    // as 3.0, but a string or a boolean is an error.
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::optional<double>{};
    if (!it->is_number()) return Err(fmt::format("invalid type: {}, expected f64", shown(*it)));
    return std::optional<double>(it->get<double>());
}

}  // namespace

Json to_json(const Facts& f) {
    Json j = Json::object();
    j["startedAt"] = std::isfinite(f.startedAt) ? Json(f.startedAt) : Json(nullptr);
    j["running"] = f.running;
    j["stoppedAt"] = number_or_null(f.stoppedAt);
    j["endedBy"] = f.endedBy ? Json(*f.endedBy) : Json(nullptr);
    j["nextIndex"] = f.nextIndex;
    j["limitSec"] = number_or_null(f.limitSec);
    j["faults"] = f.faults;
    return j;
}

// Missing members keep the defaults of Facts and unknown ones are ignored, so a journal with fewer
// or more members can still be read.
std::expected<Facts, std::string> read_facts(const Json& j) {
    if (!j.is_object()) return Err(fmt::format("invalid type: {}, expected struct Facts", shown(j)));
    Facts f;
    if (auto it = j.find("startedAt"); it != j.end()) {
        if (!it->is_number()) return Err(fmt::format("invalid type: {}, expected f64", shown(*it)));
        f.startedAt = it->get<double>();
    }
    if (auto it = j.find("running"); it != j.end()) {
        if (!it->is_boolean()) return Err(fmt::format("invalid type: {}, expected a boolean", shown(*it)));
        f.running = it->get<bool>();
    }
    TAKE(stopped, maybe_number(j, "stoppedAt"));
    f.stoppedAt = stopped;
    if (auto it = j.find("endedBy"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return Err(fmt::format("invalid type: {}, expected a string", shown(*it)));
        f.endedBy = it->get<std::string>();
    }
    if (auto it = j.find("nextIndex"); it != j.end()) {
        // Passing UINT32_MAX as the upper bound is what makes the narrowing cast below lose
        // nothing.
        TAKE(next, base::records::Fields::unsigned_of(*it, UINT32_MAX, "u32"));
        f.nextIndex = static_cast<uint32_t>(next);
    }
    TAKE(limit, maybe_number(j, "limitSec"));
    f.limitSec = limit;
    if (auto it = j.find("faults"); it != j.end()) {
        if (!it->is_array()) return Err(fmt::format("invalid type: {}, expected a sequence", shown(*it)));
        for (const auto& v : *it) {
            // A single entry that is not a string refuses the whole journal; it is not skipped.
            if (!v.is_string()) return Err(fmt::format("invalid type: {}, expected a string", shown(v)));
            f.faults.push_back(v.get<std::string>());
        }
    }
    return f;
}

std::string journal_text(const Facts& facts, const day_plan::Plan& plan) {
    Json j = Json::object();
    j["day"] = to_json(facts);
    j["plan"] = day_plan::to_json(plan);
    // A fault text from the system that is not UTF-8 must not cost the journal.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Unlike the members inside Facts, day and plan are both required: with one of them gone the
// journal counts as unreadable instead of as an empty day.
std::expected<Journal, std::string> read_journal_text(std::string_view text) {
    TAKE(j, base::records::parse(text));
    if (!j.is_object()) return Err(fmt::format("invalid type: {}, expected struct Journal", shown(j)));
    auto day = j.find("day");
    if (day == j.end()) return Err(std::string("missing field `day`"));
    auto plan = j.find("plan");
    if (plan == j.end()) return Err(std::string("missing field `plan`"));
    TAKE(facts, read_facts(*day));
    TAKE(p, day_plan::plan_from_json(*plan));
    return Journal{std::move(facts), std::move(p)};
}

// Expects day_mutex to be held, since it reads facts and plan and may add to unjournaled. Without
// a bound folder it returns false and notes nothing.
bool Day::persist() {
    if (!folder) return false;
    if (bad_journal) {
        // An unreadable journal is never written over: it must be kept first.
        auto kept = set_aside(*folder, now_millis_u64());
        // bad_journal stays set here, so the next persist tries the move again, and until one
        // succeeds the unreadable file is not replaced.
        if (!kept) {
            if (unjournaled.size() < UNJOURNALED_CAP)
                unjournaled.push_back(fmt::format(
                    "the journal could not be written: the unreadable day.json could not be set aside ({})",
                    kept.error()));
            return false;
        }
        bad_journal = false;
    }
    // The failure goes to unjournaled, which is kept in memory and shown by summary, because the
    // journal itself is what could not be written.
    if (auto r = replace_journal(*folder, journal_text(facts, plan)); !r) {
        if (unjournaled.size() < UNJOURNALED_CAP)
            unjournaled.push_back(fmt::format("the journal could not be written: {}", r.error()));
        return false;
    }
    return true;
}

}  // namespace capture::day
