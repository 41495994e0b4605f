#pragma once
// The sound classifier built into the program: its one-time load and one
// run per 0.975 s window of 16 kHz mono audio.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace capture::day_yamnet {

inline constexpr size_t WINDOW = 15'600;  // 0.975 s at 16 kHz
inline constexpr size_t HOP = 7'800;
inline constexpr size_t CLASSES = 521;

class Plan {
public:
    virtual ~Plan() = default;
    // The window's speech score 0…100, or the failure's text.
    virtual std::expected<int, std::string> score(std::span<const float> window) = 0;
};

// Loaded on first use and kept for the process; a failed load is not retried.
std::expected<std::shared_ptr<Plan>, std::string> model();

// 48 kHz to 16 kHz: the mean of each run of three samples (the last run may
// be shorter).
std::vector<float> to_16k(std::span<const float> samples);
// Window starts over m samples: hop 7,800, and the last window always ends
// at the last sample.
std::vector<size_t> window_starts(size_t m);
// round(100 × the best of the first four class scores), 0…100; scores that
// are not numbers count for nothing.
int speech_score(std::span<const float> classes);

}  // namespace capture::day_yamnet
