#pragma once
// The day journal "day.json": the day's facts and its plan in one compact
// JSON object, read strictly (a member named twice, a missing "day" or
// "plan", a wrong type all make it unreadable).

#include <expected>
#include <string>
#include <string_view>

#include <base/records.hpp>

#include "capture/day/day.hpp"

namespace capture::day {

inline constexpr size_t UNJOURNALED_CAP = 20;

struct Journal {
    Facts facts;
    day_plan::Plan plan;
};

base::records::Json to_json(const Facts& f);
std::expected<Facts, std::string> read_facts(const base::records::Json& j);

// {"day":…,"plan":…}, compact.
std::string journal_text(const Facts& facts, const day_plan::Plan& plan);
// The error is the JSON reader's text.
std::expected<Journal, std::string> read_journal_text(std::string_view text);

}  // namespace capture::day
