/*
 * Puts audio packets from devices with their own clocks onto one shared timeline in 100 ns ticks
 * and resamples them to 48000 frames per second. For each packet, place_on has the device position
 * judged, picks an input position, feeds the resampler and returns the output with its time in
 * seconds. Once a second it compares that time with the clock and bends the resampling ratio to
 * close the difference. This relies on packets arriving in order, as the previous packet, the
 * resampler's continuity and the anchors carry over between calls.
 */
#include "capture/shared_clock.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <mutex>

#include "capture/plugin.hpp"

namespace capture::shared_clock {

namespace {

uint64_t steady_nanos() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The source's reading at the first counter_now call, from which later ones are measured. The
// mutex covers the fields together, so two first callers agree on one origin.
struct Origin {
    std::mutex mutex;
    bool set = false;
    uint64_t at = 0;
    uint64_t (*source)() = steady_nanos;
};

Origin& origin() {
    static Origin o;
    return o;
}

// floor(ticks * rate / 10^7) without overflowing for any realistic span.
uint64_t frames_in(uint64_t ticks, uint64_t rate) {
    // Whole seconds and the rest are scaled apart: 15000000 ticks at 48000 give 48000 + 24000 =
    // 72000 frames.
    return ticks / TICKS_PER_SEC * rate + (ticks % TICKS_PER_SEC) * rate / TICKS_PER_SEC;
}

uint64_t saturating_round(double v) {
    double r = std::round(v);
    // Written as a negated test so that NaN also ends up as 0; converting NaN or an out-of-range
    // double to an integer is undefined.
    if (!(r > 0.0)) return 0;
    if (r >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(r);
}

}  // namespace

// The first call returns TICKS_PER_SEC rather than 0, and a source that steps back behind the
// origin is held at that same value.
uint64_t counter_now() {
    auto& o = origin();
    std::lock_guard lock(o.mutex);
    uint64_t now = o.source();
    if (!o.set) {
        o.set = true;
        o.at = now;
    }
    uint64_t since = now >= o.at ? now - o.at : 0;
    return since / 100 + TICKS_PER_SEC;
}

#if defined(NUPI_TESTING)
void set_source_for_testing(NanosSource source) {
    auto& o = origin();
    std::lock_guard lock(o.mutex);
    o.source = source ? source : steady_nanos;
    // The old origin belongs to another source, so the next counter_now takes a new one.
    o.set = false;
}
#endif

// Decides whether device positions can still be used. Once counting is set, the early return keeps
// that verdict. A position must advance by at least the previous packet's length; a larger step
// passes as a gap.
void Positions::judge(uint64_t a, bool follow_clock, uint64_t start) {
    if (!previous || counting) return;
    // The unsigned difference is read as signed, so a position that went backwards comes out
    // negative.
    int64_t d = static_cast<int64_t>(a - previous->device);
    bool believable = d >= static_cast<int64_t>(previous->length);
    if (believable && follow_clock && anchor && start >= anchor->ticks) {
        uint64_t expected = frames_in(start - anchor->ticks, rate);
        int64_t moved = static_cast<int64_t>(a - anchor->device);
        // The allowance is a tenth of a second plus 2 percent: 10 seconds at 48000 allow 480000 +
        // 4800 + 9600 = 494400 frames since the anchor.
        if (moved > static_cast<int64_t>(expected + rate / 10 + expected / 50)) believable = false;
    }
    if (!believable) {
        counting = true;
        log(fmt::format("the device position moved {} frames over a packet of {}; counting frames instead", d,
                        previous->length));
    }
}

}  // namespace capture::shared_clock

namespace capture::resample {

// Gives the input position, fractions included, that output frame k is read from. A mapping is a
// line through output r and input l with slope m; without one, frame 160 at 44100 reads input 147.
double Resampler::input_of(uint64_t k) const {
    if (mapping) return (static_cast<double>(k) - mapping->r) * mapping->m + mapping->l;
    return static_cast<double>(k) * rate / 48000.0;
}

std::pair<uint64_t, std::vector<float>> Resampler::feed(uint64_t a, std::span<const float> samples) {
    const uint64_t n = samples.size();
    const uint64_t e = a + n;
    if (!mapping && rate == 48000) {
        std::vector<float> out(samples.begin(), samples.end());
        // Kept up to date on this shortcut too, so that a mapping set later carries on from the
        // last frame copied.
        if (n > 0) continuity = Continuity{e, samples.back()};
        output_position = e;
        return {a, std::move(out)};
    }
    uint64_t g;
    float before = 0.0f;
    // This packet adjoins the last one, so output resumes at the next frame due, and the kept
    // sample allows interpolation across the seam. After a gap the start is instead worked out
    // from the input position.
    if (continuity && a != 0 && a == continuity->end) {
        g = output_position;
        before = continuity->last;
    } else if (mapping) {
        double k = std::ceil((static_cast<double>(a) - mapping->l) / mapping->m + mapping->r);
        g = k > 0.0 ? static_cast<uint64_t>(k) : 0;
        while (input_of(g) < static_cast<double>(a)) ++g;
        while (g > 0 && input_of(g - 1) >= static_cast<double>(a)) --g;
    } else {
        // ceil(a * 48000 / rate)
        g = a / rate * 48000 + ((a % rate) * 48000 + rate - 1) / rate;
    }
    std::vector<float> out;
    out.reserve(static_cast<size_t>(static_cast<double>(n) * 48000.0 / rate) + n / 50 + 2);
    auto sample = [&](uint64_t idx) { return idx < a ? before : samples[idx - a]; };
    for (uint64_t k = g;; ++k) {
        uint64_t d;
        double frac;
        if (mapping) {
            double x = input_of(k);
            if (x < 0.0) x = 0.0;
            double fl = std::floor(x);
            d = static_cast<uint64_t>(fl);
            frac = x - fl;
        } else {
            // Integer arithmetic keeps long recordings free of rounding error: at 44100, frame 1
            // gives d = 0 and a fraction of 44100 / 48000 = 0.91875.
            d = k / 48000 * rate + (k % 48000) * rate / 48000;
            frac = static_cast<double>((k % 48000) * rate % 48000) / 48000.0;
        }
        // n is tested first because e - 1 would wrap around when a and n are both 0.
        if (n == 0 || d > e - 1) break;
        float s0 = sample(d);
        float s = s0;
        if (frac != 0.0) {
            // The right-hand neighbour lies in the next packet. This frame stays unwritten, and an
            // adjoining packet takes it up using the kept sample.
            if (d >= e - 1) break;
            float s1 = sample(d + 1);
            s = s0 + (s1 - s0) * static_cast<float>(frac);
        }
        out.push_back(s);
        output_position = k + 1;
    }
    if (n > 0) continuity = Continuity{e, samples.back()};
    return {g, std::move(out)};
}

}  // namespace capture::resample

namespace capture::shared_clock::drift {

// Returns the least value in a sliding window, or nothing until the weights reach 1.25. The oldest
// entry leaves only if the rest still weigh that much: with weights of 0.5 the third push answers
// first, and the fourth drops the first entry. NaN values add weight but are not candidates.
std::optional<double> Least::push(double value, double weight) {
    entries.emplace_back(value, weight);
    sum += weight;
    while (!entries.empty() && sum - entries.front().second >= 1.25) {
        sum -= entries.front().second;
        entries.pop_front();
    }
    if (sum < 1.25) return std::nullopt;
    std::optional<double> least;
    for (auto& [v, w] : entries) {
        if (std::isnan(v)) continue;
        if (!least || v < *least) least = v;
    }
    return least;
}

// A rate of 0 becomes 1 throughout, since the rate is a divisor later on.
Placer::Placer(uint32_t rate, Mode mode, uint32_t countdown)
    : positions(rate == 0 ? 1 : rate),
      resampler(rate == 0 ? 1 : rate),
      nominal_rate(rate == 0 ? 1.0 : static_cast<double>(rate)),
      arrival(mode == Mode::Arrival),
      arrival_countdown(countdown) {}

Placed Placer::place_on(uint64_t position, std::span<const float> samples, bool follow_clock, double written,
                        uint64_t start, uint64_t not_before, uint64_t end) {
    const uint64_t n = samples.size();
    const double ticks = static_cast<double>(TICKS_PER_SEC);
    positions.judge(position, follow_clock, start);

    if (positions.counting && base_anchor) {
        // The shared-clock second at which the next output frame would land if nothing were
        // inserted.
        double u = (static_cast<double>(resampler.output_position) - static_cast<double>(base_anchor->q) +
                    static_cast<double>(base_anchor->b0)) /
                       48000.0 +
                   written;
        double h = 0.0;
        bool due;
        if (follow_clock) {
            h = static_cast<double>(start) / ticks - u;
            due = h > 0.2;
        } else {
            double w = static_cast<double>(n) / nominal_rate;
            // Late delivery makes a single packet look late, so the least lateness in the window
            // decides, and the limit is wider than with a followed clock.
            h = lateness.push(static_cast<double>(end) / ticks - w - u, w).value_or(0.0);
            due = h > 0.3;
        }
        if (due) {
            double input_rate =
                resampler.mapping ? resampler.mapping->m * 48000.0 : static_cast<double>(resampler.rate);
            // Lateness becomes missing input frames: 0.25 s at 44100 adds 11025.
            uint64_t add = saturating_round(h * input_rate);
            positions.pending_jump = positions.pending_jump + add < add ? UINT64_MAX : positions.pending_jump + add;
            // The stored values were measured before the jump and would ask for it a second time.
            lateness.clear();
        }
    }

    uint64_t l;
    if (!positions.previous) {
        l = position;
    } else if (positions.counting) {
        l = positions.previous->placed + positions.previous->length + positions.pending_jump;
        positions.pending_jump = 0;
    } else {
        // Keeps gaps reported by the device: previous device 1000 placed at 5000 puts position
        // 1480 at 5480.
        l = positions.previous->placed + (position - positions.previous->device);
    }
    if (follow_clock && !positions.anchor) positions.anchor = Anchor{position, l, start};
    positions.previous = Previous{position, l, n};

    auto [f, out] = resampler.feed(l, samples);

    if (!base_anchor) {
        uint64_t t = follow_clock ? start : not_before;
        // Rounds ticks to 48000ths of a second: 10000000 ticks become 48000. Set once, so later
        // times follow the count of output frames and not the jitter of packet times.
        base_anchor = BaseAnchor{f, (6 * t + 625) / 1250};
    }
    double time =
        (static_cast<double>(f) - static_cast<double>(base_anchor->q) + static_cast<double>(base_anchor->b0)) / 48000.0;

    uint64_t t_now = follow_clock ? start : end;
    if (!rate_anchor) rate_anchor = RateAnchor{l, t_now};

    if (t_now >= next_check) {
        next_check = t_now + TICKS_PER_SEC;
        // Positive when the audio lags behind the clock. Correction starts at 50 ms and then stays
        // on, so smaller differences are followed as well.
        double d = static_cast<double>(t_now) / ticks - (written + time);
        if (std::fabs(d) >= 0.05 || correcting) {
            correcting = true;
            double c = nominal_rate;
            double elapsed = static_cast<double>(t_now - std::min(t_now, rate_anchor->t0)) / ticks;
            // After 10 seconds the measured input rate replaces the nominal one.
            if (elapsed >= 10.0 && l > rate_anchor->v) c = static_cast<double>(l - rate_anchor->v) / elapsed;
            // Aims to close the difference in about 20 seconds: a lag of 0.1 s gives 20 / 20.1,
            // roughly 0.995 of the rate, so the same input yields more output. The clamp holds the
            // change within 1 percent of nominal.
            double fresh = std::clamp(c * 20.0 / (d + 20.0), 0.99 * nominal_rate, 1.01 * nominal_rate);
            if (std::isfinite(fresh) && fresh > 0.0) {
                double out_pos = static_cast<double>(resampler.output_position);
                double p = resampler.mapping
                               ? (out_pos - resampler.mapping->r) * resampler.mapping->m + resampler.mapping->l
                               : nominal_rate * out_pos / 48000.0;
                // The new line passes through the point the old one had reached, so only the slope
                // changes and the sound does not jump. It takes effect with the next packet, as
                // this one has already been fed.
                resampler.mapping = resample::Mapping{out_pos, p, fresh / 48000.0};
            }
        }
    }
    return Placed{time, std::move(out)};
}

}  // namespace capture::shared_clock::drift
