#pragma once
// Closed meetings laid out for the upload: the first piece becomes
// "meetings"/<id>.ogg, piece k of the meeting "meetings"/"segments"/<id>/k.ogg.
// Silent pieces no meeting claimed are deleted a day after they ended.

#include <cstdint>
#include <filesystem>
#include <string>

#include "capture/day/day.hpp"

namespace capture::day {

// Where position k of meeting id goes inside the meetings folder.
std::filesystem::path meeting_target(const std::filesystem::path& meetings, const std::string& id, size_t k);

// The sweep at a given time, in epoch seconds.
bool sweep_expired_at(Day& day, double now);

}  // namespace capture::day
