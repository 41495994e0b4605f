#pragma once
// One process-wide clock for both capture halves, and the drift placer that
// puts each stream's blocks on the 48 kHz grid against that clock.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace capture::shared_clock {

constexpr uint64_t TICKS_PER_SEC = 10'000'000;  // 100 ns ticks

// Ticks since the first use in this process, plus one second.
uint64_t counter_now();

#if defined(NUPI_TESTING)
// Replaces the monotonic source of counter_now (nanoseconds since an arbitrary
// origin); nullptr goes back to the steady clock. The origin is re-taken.
using NanosSource = uint64_t (*)();
void set_source_for_testing(NanosSource source);
#endif

struct Previous {
    uint64_t device = 0;
    uint64_t placed = 0;
    uint64_t length = 0;
};

struct Anchor {
    uint64_t device = 0;
    uint64_t placed = 0;
    uint64_t ticks = 0;
};

struct Positions {
    std::optional<Previous> previous;
    std::optional<Anchor> anchor;
    uint64_t rate = 48000;
    uint64_t pending_jump = 0;
    bool counting = false;  // sticky: device positions are not believed

    explicit Positions(uint64_t r = 48000) : rate(r == 0 ? 1 : r) {}

    // Switches to counting frames when the device position cannot be believed.
    void judge(uint64_t position, bool follow_clock, uint64_t start);
};

}  // namespace capture::shared_clock

namespace capture::resample {

struct Continuity {
    uint64_t end = 0;
    float last = 0.0f;
};

struct Mapping {
    double r = 0.0;  // anchor output frame
    double l = 0.0;  // its input position
    double m = 1.0;  // input frames per output frame
};

// Linear-interpolation resampler from a stream's rate onto the 48 kHz grid.
struct Resampler {
    std::optional<Continuity> continuity;
    std::optional<Mapping> mapping;
    uint64_t output_position = 0;
    uint32_t rate = 48000;

    explicit Resampler(uint32_t r = 48000) : rate(r == 0 ? 1 : r) {}

    // Input position of output frame k.
    double input_of(uint64_t k) const;

    // Answers the first output frame and the output samples.
    std::pair<uint64_t, std::vector<float>> feed(uint64_t input_position, std::span<const float> samples);
};

}  // namespace capture::resample

namespace capture::shared_clock::drift {

// Smallest value over the most recent 1.25 s (by weight) of entries.
struct Least {
    std::deque<std::pair<double, double>> entries;
    double sum = 0.0;

    std::optional<double> push(double value, double weight);
    void clear() {
        entries.clear();
        sum = 0.0;
    }
};

struct BaseAnchor {
    uint64_t q = 0;   // first output frame
    uint64_t b0 = 0;  // its clock time in 48 kHz frames
};

struct RateAnchor {
    uint64_t v = 0;   // placed position of the first block
    uint64_t t0 = 0;  // its clock ticks
};

struct Placed {
    double time = 0.0;           // shared-clock seconds of the first sample
    std::vector<float> samples;  // on the 48 kHz grid
};

class Placer {
public:
    enum class Mode { Clock, Arrival };

    Placer(uint32_t rate, Mode mode, uint32_t arrival_countdown = 0);

    // position: the stream's frame count at the block's first frame; written:
    // the mixer's shift of this half in seconds; start/not_before/end: ticks.
    Placed place_on(uint64_t position, std::span<const float> samples, bool follow_clock, double written,
                    uint64_t start, uint64_t not_before, uint64_t end);

    Positions positions;
    resample::Resampler resampler;
    std::optional<BaseAnchor> base_anchor;
    std::optional<RateAnchor> rate_anchor;
    Least lateness;
    double nominal_rate;
    uint64_t next_check = 0;
    bool correcting = false;
    bool arrival = false;
    uint32_t arrival_countdown = 0;
};

}  // namespace capture::shared_clock::drift
