// Record streams: one blocking libpulse-simple stream per half, read in
// 20 ms blocks, stamped on the shared clock and placed into the mixer.
#include "pump.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include <pthread.h>

#include <fmt/format.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include "capture/plugin.hpp"
#include "capture/shared_clock.hpp"

namespace capture::pump {

uint64_t Beat::ms() {
    static const auto origin = std::chrono::steady_clock::now();
    auto since = std::chrono::steady_clock::now() - origin;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count()) + 1;
}

namespace {
constexpr uint32_t BLOCK = 960;
constexpr uint64_t BLOCK_TICKS = 200'000;  // 20 ms in 100 ns ticks

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}
}  // namespace

std::expected<Stream, Failure> open(uint8_t half, const std::string& device, uint8_t channels,
                                    const std::optional<pa_channel_map>& map, uint32_t fragment) {
    Stream s;
    s.channels = channels == 0 ? 1 : channels;
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, s.channels};
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(s.channels) * fragment * 4;
    const char* name = half == 0 ? "microphone" : "meeting sound";
    int err = 0;
    pa_simple* simple = pa_simple_new(nullptr, "Nupi", PA_STREAM_RECORD, device.c_str(), name, &spec,
                                      map ? &*map : nullptr, &attr, &err);
    if (simple == nullptr) {
        std::string text = fmt::format("could not open the {} ({}): {}", name, device, pa_strerror(err));
        uint8_t cause = lower(text).find("access denied") != std::string::npos ? 1 : 2;
        return std::unexpected(Failure{Error::capture(std::move(text)), cause});
    }
    s.simple.reset(simple);
    return s;
}

void Stream::Free::operator()(pa_simple* s) const { pa_simple_free(s); }

std::optional<Failure> pump(Stream& stream, const Pumping& p) {
    using shared_clock::drift::Placer;
    const size_t channels = stream.channels;
    std::vector<float> buffer(channels * BLOCK, 0.0f);  // allocated once per stream
    Placer placer(48000, Placer::Mode::Clock);
    uint64_t read_index = 0;
    std::optional<double> placed_end;
    bool seen_sound = false;
    auto silence_from = std::chrono::steady_clock::now();
    const bool average = true;  // both halves: a mean keeps equal channels at their level

    for (;;) {
        if (p.stop->load()) return std::nullopt;
        if (p.reopen->load())
            return Failure{Error::capture("the default device changed; reopening on the new one"), 2};
        int err = 0;
        if (pa_simple_read(stream.simple.get(), buffer.data(), buffer.size() * sizeof(float), &err) < 0)
            return Failure{Error::capture(fmt::format("this half's audio stopped arriving: {}", pa_strerror(err))), 2};
        const uint64_t end = shared_clock::counter_now();
        const uint64_t start = end >= BLOCK_TICKS ? end - BLOCK_TICKS : 0;
        p.beat->exchange(Beat::ms());

        std::vector<float> folded;
        folded.reserve(BLOCK);
        halves::fold_into(average, buffer, channels, folded);
        if (!seen_sound)
            seen_sound = std::any_of(folded.begin(), folded.end(), [](float v) { return !(v == 0.0f); });

        {
            std::lock_guard lock(p.mixer->mutex);
            if (p.stop->load()) return std::nullopt;
            auto& mixer = p.mixer->mixer;
            const Half half = p.half == 0 ? Half::Microphone : Half::MeetingSound;
            const double shift = mixer.rebuilt ? 0.0 : static_cast<double>(mixer.late_of(half).shift) / 48000.0;
            const bool counting_before = placer.positions.counting;
            auto placed =
                placer.place_on(read_index, folded, !placer.arrival, shift, start, end, end);
            const double off = placed.time - static_cast<double>(end) / 1e7;
            // Once placed by arrival, a block can only land ahead of the clock
            // because it follows the previous one (the clock went back): that
            // is taken as it comes, or every block would switch again.
            const bool continuing = placer.arrival && off > 10.0;
            if ((off < -600.0 || off > 10.0) && !continuing) {
                log(fmt::format("a packet was placed {:.1f}s from the machine's clock; placing this stream by arrival "
                                "from here",
                                off));
                placer = Placer(48000, Placer::Mode::Arrival, placer.arrival_countdown + 1);
                uint64_t prev = placed_end ? static_cast<uint64_t>(std::ceil(*placed_end * 1e7)) : 0;
                double s = std::max(shift, 0.0) * 1e7;
                uint64_t by_shift = static_cast<double>(end) > s ? end - static_cast<uint64_t>(s) : 0;
                placed = placer.place_on(read_index, folded, false, shift, start, std::max(prev, by_shift), end);
            }
            placed_end = placed.time + static_cast<double>(placed.samples.size()) / 48000.0;
            if (!counting_before && placer.positions.counting) ++mixer.positions_counted;
            if (placer.arrival_countdown > 0) {
                ++mixer.clocks_refused;
                --placer.arrival_countdown;
            }
            mixer.push(half, placed.samples, placed.time);
        }

        const auto now = std::chrono::steady_clock::now();
        if (!p.judge_zeros || seen_sound) silence_from = now;
        if (std::chrono::duration_cast<std::chrono::seconds>(now - silence_from).count() >
            static_cast<int64_t>(linux::ZERO_WHOLE_SECONDS))
            return linux::died_of_zeros(p.mixer, p.device);
        read_index += BLOCK;
    }
}

void hold(const std::string& sink, std::shared_ptr<std::atomic<bool>> hold_stop,
          std::shared_ptr<std::atomic<bool>> stop) {
    try {
        std::thread([sink, hold_stop, stop] {
            pthread_setname_np(pthread_self(), "nupi-linux-hold");
            pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
            pa_buffer_attr attr;
            attr.maxlength = static_cast<uint32_t>(-1);
            attr.tlength = 3840;
            attr.prebuf = static_cast<uint32_t>(-1);
            attr.minreq = static_cast<uint32_t>(-1);
            attr.fragsize = static_cast<uint32_t>(-1);
            int err = 0;
            pa_simple* s = pa_simple_new(nullptr, "Nupi", PA_STREAM_PLAYBACK, sink.c_str(), "holding the speakers ready",
                                         &spec, nullptr, &attr, &err);
            if (s == nullptr) {
                log(fmt::format("could not hold the output at a short buffer: {}", pa_strerror(err)));
                return;
            }
            static const std::array<char, 1920> zeros{};
            while (!hold_stop->load() && !stop->load()) {
                if (pa_simple_write(s, zeros.data(), zeros.size(), &err) < 0) {
                    log(fmt::format("the output hold ended: {}", pa_strerror(err)));
                    break;
                }
            }
            pa_simple_free(s);
        }).detach();
    } catch (const std::exception& e) {
        log(fmt::format("could not start the output hold: {}", e.what()));
    }
}

}  // namespace capture::pump

namespace capture::halves {

void fold_into(bool average, std::span<const float> samples, size_t channels, std::vector<float>& out) {
    if (channels == 0) return;
    const size_t frames = samples.size() / channels;
    if (out.size() < frames) out.resize(frames, 0.0f);
    const float div = average ? static_cast<float>(channels) : 1.0f;
    for (size_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (size_t c = 0; c < channels; ++c) sum += samples[i * channels + c];
        out[i] += sum / div;
    }
}

}  // namespace capture::halves
