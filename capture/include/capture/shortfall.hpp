#pragma once
// Which frames a track misses and why, told as one line in the stop report.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace capture::track::shortfall {

struct Cause {
    uint64_t start = 0;
    std::string label;  // "device switch" or "source recovery"
};

struct At {
    uint64_t start = 0;
    uint64_t frames = 0;
    std::string label;
};

struct Shortfall {
    uint64_t start = 0;  // frames missing before the first packet
    uint32_t holes = 0;  // saturating
    uint64_t hole_frames = 0;
    uint64_t largest = 0;
    uint64_t end = 0;    // tail
    uint64_t moved = 0;  // credited by the late watch
    uint64_t switch_frames = 0;
    std::optional<Cause> cause;
    std::vector<At> at;  // at most 12

    // The rebuild mark: when the half stopped delivering and why (cleared
    // when it delivers again), and the stop time of the recording.
    std::optional<double> mark_time;
    uint64_t mark_position = 0;
    std::optional<std::string> mark_cause;
    std::optional<double> stop_time;

    void gap(uint64_t at, uint64_t frames);
    void tail_at(uint64_t at, uint64_t frames);
    std::string line() const;

private:
    void list(uint64_t at, uint64_t frames, bool hole);
};

}  // namespace capture::track::shortfall
