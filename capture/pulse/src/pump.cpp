// Record streams: one record stream per half on its own client loop, read
// in 20 ms blocks, stamped on the shared clock and placed into the mixer.
// The server hands over fragments of several blocks, so most reads return
// at once; a block's end is stamped from the last fragment's arrival less
// what had arrived after that block, never before the stream could have
// heard it.
#include "pump.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include <pthread.h>

#include <fmt/format.h>
#include <pulse/error.h>
#include <pulse/context.h>
#include <pulse/simple.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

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
constexpr uint64_t CLOCK_MOVED = 10 * shared_clock::TICKS_PER_SEC;
constexpr uint32_t HOLD_BYTES = 48000 / 4 * 4;  // 250 ms of mono float silence

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}
}  // namespace

struct Stream::State {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    uint64_t bytes_per_second = 0;
    uint64_t opened_at = 0;   // shared clock once the stream stood
    uint64_t dropped = 0;     // bytes of whole fragments handed over
    uint64_t arrived = 0;     // bytes that had arrived at the last arrival
    uint64_t arrived_at = 0;  // shared clock at that arrival
    const uint8_t* peeked = nullptr;  // the fragment being read (null: a hole)
    size_t peeked_length = 0, peeked_at = 0;

    ~State() {
        if (loop != nullptr) pa_threaded_mainloop_stop(loop);
        if (stream != nullptr) pa_stream_unref(stream);
        if (context != nullptr) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop != nullptr) pa_threaded_mainloop_free(loop);
    }

    std::string error() const { return pa_strerror(pa_context_errno(context)); }

    bool good() const {
        return pa_context_get_state(context) == PA_CONTEXT_READY &&
               pa_stream_get_state(stream) == PA_STREAM_READY;
    }

    uint64_t ticks_of(uint64_t bytes) const {
        return bytes_per_second == 0 ? 0 : bytes * shared_clock::TICKS_PER_SEC / bytes_per_second;
    }
};

namespace {
void wake(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }
}  // namespace

Stream::Stream() = default;
Stream::~Stream() = default;
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;

void Stream::close() { state_.reset(); }

std::expected<uint64_t, std::string> Stream::read(void* out, size_t bytes) {
    State& st = *state_;
    auto* to = static_cast<uint8_t*>(out);
    pa_threaded_mainloop_lock(st.loop);
    size_t got = 0;
    while (got < bytes) {
        if (st.peeked_length == 0) {
            if (!st.good()) {
                std::string text = st.error();
                pa_threaded_mainloop_unlock(st.loop);
                return std::unexpected(std::move(text));
            }
            const void* data = nullptr;
            size_t length = 0;
            if (pa_stream_peek(st.stream, &data, &length) < 0) {
                std::string text = st.error();
                pa_threaded_mainloop_unlock(st.loop);
                return std::unexpected(std::move(text));
            }
            if (length == 0) {
                pa_threaded_mainloop_wait(st.loop);
                continue;
            }
            st.peeked = static_cast<const uint8_t*>(data);
            st.peeked_length = length;
            st.peeked_at = 0;
        }
        const size_t n = std::min(bytes - got, st.peeked_length - st.peeked_at);
        if (st.peeked != nullptr)
            std::memcpy(to + got, st.peeked + st.peeked_at, n);
        else
            std::memset(to + got, 0, n);  // a hole in the stream is silence
        got += n;
        st.peeked_at += n;
        if (st.peeked_at == st.peeked_length) {
            pa_stream_drop(st.stream);
            st.dropped += st.peeked_length;
            st.peeked_length = 0;
            st.peeked_at = 0;
            st.peeked = nullptr;
        }
    }
    const uint64_t read_to = st.dropped + st.peeked_at;
    const uint64_t after = st.arrived > read_to ? st.arrived - read_to : 0;
    const uint64_t by_arrival = st.arrived_at > st.ticks_of(after) ? st.arrived_at - st.ticks_of(after) : 0;
    pa_threaded_mainloop_unlock(st.loop);
    // A monitor whose output renders ahead hands over more than the time
    // since the open: that audio is not older than the stream, nor later
    // than now. Further back than the placer's window, though, the clock
    // itself moved, and the placer must see that.
    const uint64_t heard_from = std::min(st.opened_at + st.ticks_of(read_to), shared_clock::counter_now());
    if (by_arrival < heard_from && heard_from - by_arrival < CLOCK_MOVED) return heard_from;
    return by_arrival;
}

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
    auto failed = [&](const std::string& why) {
        std::string text = fmt::format("could not open the {} ({}): {}", name, device, why);
        uint8_t cause = lower(text).find("access denied") != std::string::npos ? 1 : 2;
        return std::unexpected(Failure{Error::capture(std::move(text)), cause});
    };

    s.state_ = std::make_unique<Stream::State>();
    auto& st = *s.state_;
    st.bytes_per_second = 48000ull * s.channels * 4;
    st.loop = pa_threaded_mainloop_new();
    if (st.loop == nullptr) return failed(pa_strerror(PA_ERR_INTERNAL));
    pa_threaded_mainloop_set_name(st.loop, half == 0 ? "nupi-mic-pulse" : "nupi-sys-pulse");
    st.context = pa_context_new(pa_threaded_mainloop_get_api(st.loop), "Nupi");
    if (st.context == nullptr) return failed(pa_strerror(PA_ERR_INTERNAL));
    pa_context_set_state_callback(
        st.context, [](pa_context*, void* loop) { wake(static_cast<pa_threaded_mainloop*>(loop)); }, st.loop);
    if (pa_context_connect(st.context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return failed(st.error());

    pa_threaded_mainloop_lock(st.loop);
    auto fail_locked = [&](const std::string& why) {
        pa_threaded_mainloop_unlock(st.loop);
        return failed(why);
    };
    if (pa_threaded_mainloop_start(st.loop) < 0) return fail_locked(pa_strerror(PA_ERR_INTERNAL));
    for (;;) {
        const auto state = pa_context_get_state(st.context);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) return fail_locked(st.error());
        pa_threaded_mainloop_wait(st.loop);
    }
    st.stream = pa_stream_new(st.context, name, &spec, map ? &*map : nullptr);
    if (st.stream == nullptr) return fail_locked(st.error());
    pa_stream_set_state_callback(
        st.stream, [](pa_stream*, void* loop) { wake(static_cast<pa_threaded_mainloop*>(loop)); }, st.loop);
    pa_stream_set_read_callback(
        st.stream,
        [](pa_stream*, size_t readable, void* data) {
            auto& st = *static_cast<Stream::State*>(data);
            st.arrived_at = shared_clock::counter_now();
            st.arrived = st.dropped + readable;  // what is queued includes the fragment being read
            wake(st.loop);
        },
        &st);
    if (pa_stream_connect_record(st.stream, device.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
        return fail_locked(st.error());
    for (;;) {
        const auto state = pa_stream_get_state(st.stream);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state)) return fail_locked(st.error());
        pa_threaded_mainloop_wait(st.loop);
    }
    st.opened_at = shared_clock::counter_now();
    pa_threaded_mainloop_unlock(st.loop);
    return s;
}

std::optional<Failure> pump(Stream& stream, const Pumping& p) {
    using shared_clock::drift::Placer;
    const size_t channels = stream.channels;
    std::vector<float> buffer(channels * BLOCK, 0.0f);  // allocated once per stream
    std::vector<float> folded(BLOCK, 0.0f);             // likewise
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
        auto read = stream.read(buffer.data(), buffer.size() * sizeof(float));
        if (!read) return Failure{Error::capture(fmt::format("this half's audio stopped arriving: {}", read.error())), 2};
        const uint64_t end = *read;
        const uint64_t start = end >= BLOCK_TICKS ? end - BLOCK_TICKS : 0;
        p.beat->exchange(Beat::ms());

        std::fill(folded.begin(), folded.end(), 0.0f);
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
            // A long buffer topped up in large blocks keeps the output running
            // with a few wake-ups a second; the record stream on its monitor,
            // not this stream, sets how soon the monitor delivers. The server
            // runs the output at about the buffer less two top-ups, so the
            // buffer is four of them: a buffer of two would ask for none.
            attr.tlength = HOLD_BYTES * 4;
            attr.prebuf = static_cast<uint32_t>(-1);
            attr.minreq = HOLD_BYTES;
            attr.fragsize = static_cast<uint32_t>(-1);
            int err = 0;
            pa_simple* s = pa_simple_new(nullptr, "Nupi", PA_STREAM_PLAYBACK, sink.c_str(), "holding the speakers ready",
                                         &spec, nullptr, &attr, &err);
            if (s == nullptr) {
                log(fmt::format("could not hold the output at a short buffer: {}", pa_strerror(err)));
                return;
            }
            static const std::array<char, HOLD_BYTES> zeros{};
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
