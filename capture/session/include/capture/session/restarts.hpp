#pragma once
// The trouble story of one recording: the stalls noticed, how each ended and
// the counters the stop report carries. Every caller holds the recording's
// state lock; nothing here fails.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace capture::session {

struct Restarts {
    static constexpr size_t MAX_NOTES = 6;

    std::vector<std::string> heard;    // one note per stall
    std::vector<std::string> playing;  // parallel to heard
    uint32_t dropped = 0;
    std::optional<std::string> last_words;
    double switch_lost = 0.0;
    double back_worst = 0.0;
    uint32_t halves_died = 0;
    uint32_t halves_back = 0;
    uint32_t stalls = 0;
    uint32_t restarts = 0;
    uint32_t restarts_recovered = 0;
    uint32_t tries = 0;
    uint32_t device_changes = 0;
    uint32_t switches = 0;

    // The index of the kept note, or none when six are already kept.
    std::optional<size_t> note(std::string text);
    void set_playing(size_t index, const std::vector<std::string>& names);
    void back_alone(std::optional<size_t> index, double sec);
    void never_came_back(std::optional<size_t> index, double sec);

    std::string heard_line() const;
    std::string playing_line() const;
};

}  // namespace capture::session
