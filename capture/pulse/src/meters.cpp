/*
 * Measures input levels through PulseAudio and serves them to a polling caller. Meters::ask holds
 * one Meter per requested uid; Meter::open starts a detached listen thread that raises a shared
 * atomic peak, which take reads and resets. Thread and Meter share their state through shared_ptr,
 * so either may go first, and Report carries the opening result back. Closing a Meter sets stop
 * and waits briefly for done. Polling keeps meters alive: reap closes them once ask has not been
 * called for two seconds.
 */
#include "capture/linux/meters.hpp"

#include <pthread.h>

#include <cmath>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/proplist.h>
#include <pulse/stream.h>

#include "capture/linux/session.hpp"
#include "capture/linux/snapshot.hpp"
#include "capture/plugin.hpp"

namespace capture::linux_way {

// Returns the reason not to meter an input, or nullopt when it may be metered.
std::optional<std::string> meter_refusal(bool known, std::string_view uid, const std::optional<std::string>& bus) {
    if (!known) return "not an input on this machine";
    if (uid.ends_with(".monitor")) return "an output's monitor, not a microphone";
    // "bluetooth" has nine letters, so a bus of another length skips the copy and lowercasing.
    if (bus && bus->size() == 9) {
        std::string lower = *bus;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "bluetooth") return "Bluetooth";
    }
    if (uid.starts_with("bluez_")) return "Bluetooth";
    return std::nullopt;
}

}  // namespace capture::linux_way

namespace capture::linux::meters {

namespace {

using Clock = std::chrono::steady_clock;

// The opening report: success, an error text, or the thread gone silent.
struct Report {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::optional<std::string>> value;  // inner none: success
    bool closed = false;
    // The first answer stands, and close does not erase it, so a waiter must look at value before
    // closed.
    void send(std::optional<std::string> v) {
        std::lock_guard l(mutex);
        if (!value) value = std::move(v);
        cv.notify_all();
    }
    void close() {
        std::lock_guard l(mutex);
        closed = true;
        cv.notify_all();
    }
};

struct Plan {
    std::string uid;
    uint8_t channels = 1;
    std::optional<pa_channel_map> map;
};

// Keeps the maximum without a lock. A failed exchange reloads old, so the loop ends once the cell
// holds value or something higher. value must not be negative, which peak ensures.
void raise_level(std::atomic<uint32_t>& cell, float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    uint32_t old = cell.load();
    // Non-negative floats order like their bits.
    while (bits > old && !cell.compare_exchange_weak(old, bits)) {
    }
}

enum class Ready { Yes, Failed, GaveUp };

// The state is read before stop and the deadline, so a stream that is already ready wins over
// both. The state changes only while turn runs the loop.
Ready until_stream(pa_mainloop* loop, pa_stream* s, const std::atomic<bool>& stop, Clock::time_point deadline) {
    for (;;) {
        auto st = pa_stream_get_state(s);
        if (st == PA_STREAM_READY) return Ready::Yes;
        if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) return Ready::Failed;
        if (stop.load() || Clock::now() >= deadline) return Ready::GaveUp;
        if (!pulse::turn(loop, std::chrono::milliseconds(2))) return Ready::GaveUp;
    }
}

// Thread body of one meter. It alone touches the loop, context and stream, which are not
// thread-safe; other threads reach it only through the atomics in cells and the locked done and
// report.
void listen(Plan plan, std::shared_ptr<Meter::Cells> cells, std::shared_ptr<Meter::Done> done,
            std::shared_ptr<Report> report) {
    // Linux allows at most 15 characters in a thread name; a longer one is rejected.
    pthread_setname_np(pthread_self(), "nupi-meter");
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* ctx = nullptr;
    pa_stream* stream = nullptr;
    auto run = [&]() -> std::optional<std::string> {
        if (!loop) return "no sound-server loop for a meter";
        ctx = pa_context_new(pa_mainloop_get_api(loop), "Nupi");
        if (!ctx) return "no sound-server client for a meter";
        // NOAUTOSPAWN keeps a meter from starting a sound server where none is running.
        if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return fmt::format("could not reach the sound server for a meter: {}", pa_strerror(pa_context_errno(ctx)));
        auto deadline = Clock::now() + std::chrono::seconds(1);
        for (;;) {
            auto st = pa_context_get_state(ctx);
            if (st == PA_CONTEXT_READY) break;
            if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED || cells->stop.load() ||
                Clock::now() >= deadline || !pulse::turn(loop, std::chrono::milliseconds(2)))
                return "the sound server would not take a meter";
        }
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, plan.channels};
        pa_proplist* props = pa_proplist_new();
        if (props) {
            pa_proplist_sets(props, "node.dont-move", "true");
            pa_proplist_sets(props, "node.dont-reconnect", "true");
        }
        const pa_channel_map* map = plan.map ? &*plan.map : nullptr;
        stream = props ? pa_stream_new_with_proplist(ctx, "level meter", &spec, map, props)
                       : pa_stream_new(ctx, "level meter", &spec, map);
        // The stream keeps its own copy of the properties, so the list can be freed whether or not
        // the stream was made.
        if (props) pa_proplist_free(props);
        if (!stream) return "could not make a meter stream";
        pa_buffer_attr attr;
        // The value -1 leaves a field to the server; only the fragment size is set.
        attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
        // 48000 Hz for 20 ms is 960 frames of 4-byte floats, or 3840 bytes per channel; stereo
        // asks for 7680.
        attr.fragsize = plan.channels * 3840u;  // 20 ms
        if (pa_stream_connect_record(stream, plan.uid.c_str(), &attr,
                                     static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY)) < 0)
            return fmt::format("could not open a meter on {}: {}", plan.uid, pa_strerror(pa_context_errno(ctx)));
        if (until_stream(loop, stream, cells->stop, Clock::now() + std::chrono::seconds(1)) != Ready::Yes)
            return fmt::format("could not open a meter on {}", plan.uid);
        return std::nullopt;
    };
    auto failure = run();
    // Sent before the read loop because Meter::open is blocked on this answer.
    report->send(failure);
    if (!failure) {
        while (!cells->stop.load()) {
            // Waits in poll for the next fragment rather than waking every
            // few milliseconds; a stop is seen within 50 ms all the same.
            if (pa_mainloop_prepare(loop, 50000) < 0 || pa_mainloop_poll(loop) < 0 ||
                pa_mainloop_dispatch(loop) < 0)
                break;
            if (pa_stream_get_state(stream) != PA_STREAM_READY || pa_context_get_state(ctx) != PA_CONTEXT_READY) break;
            while (pa_stream_readable_size(stream) > 0) {
                const void* data = nullptr;
                size_t bytes = 0;
                // Zero bytes means there is nothing to read and nothing to drop. Bytes with a null
                // data pointer are a hole in the recording: it has no samples but must still be
                // dropped, or the next peek would return it again.
                if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
                // Samples are interleaved, so this is the loudest across all channels.
                if (data) raise_level(cells->level, peak(static_cast<const float*>(data), bytes / 4));
                if (pa_stream_drop(stream) < 0) break;
            }
        }
    }
    // Torn down in reverse order of creation: the stream belongs to the context, and the context
    // runs on the loop. Each may be null if run gave up early.
    if (stream) {
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
    if (ctx) {
        pa_context_disconnect(ctx);
        pa_context_unref(ctx);
    }
    if (loop) pa_mainloop_free(loop);
    report->close();
    // Set before done is signalled, so whoever wakes from that wait already sees ended.
    cells->ended.store(true);
    {
        std::lock_guard l(done->mutex);
        done->done = true;
    }
    done->cv.notify_all();
}

}  // namespace

float peak(const float* samples, size_t count) {
    float top = 0;
    for (size_t i = 0; i < count; ++i) {
        float a = std::fabs(samples[i]);
        if (a > top) top = a;  // a NaN never compares larger
    }
    return top;
}

// nullopt means the input may be metered; otherwise the text says why not.
std::optional<std::string> meterable(const std::string& uid) {
    auto look = pulse::look();
    if (!look) return "the sound server would not answer";
    for (const auto& d : look->inputs)
        if (d.name == uid) return linux_way::meter_refusal(true, uid, d.bus);
    return linux_way::meter_refusal(false, uid, std::nullopt);
}

// Blocks for up to a second after the look, until the thread reports. A failure to open comes back
// as the thread's own error text.
std::expected<Meter, Error> Meter::open(const std::string& uid) {
    auto look = pulse::look();
    if (!look) return std::unexpected(Error::capture("the sound server would not answer"));
    const pulse::Dev* dev = nullptr;
    for (const auto& d : look->inputs)
        if (d.name == uid) dev = &d;
    if (!dev) return std::unexpected(Error::capture(fmt::format("no input named {}", uid)));
    Plan plan;
    plan.uid = uid;
    if (dev->map) {
        plan.channels = static_cast<uint8_t>(std::min<int>(dev->channels, PA_CHANNELS_MAX));
        plan.map = dev->map;
        // The map's channel count must match the sample spec's, so it follows the cap.
        plan.map->channels = plan.channels;
    } else {
        // Without a map at most two channels are requested: a six-channel input is read as stereo.
        plan.channels = static_cast<uint8_t>(std::min<int>(dev->channels, 2));
    }
    // A stream with zero channels is invalid, so this falls back to mono and drops a map that
    // would not match.
    if (plan.channels == 0) {
        plan.channels = 1;
        plan.map.reset();
    }
    auto cells = std::make_shared<Cells>();
    auto done = std::make_shared<Done>();
    auto report = std::make_shared<Report>();
    try {
        // The thread gets its own shared_ptr copies, so the state outlives this call even when the
        // wait below times out.
        std::thread(listen, std::move(plan), cells, done, report).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(Error::capture(fmt::format("no thread for a meter on {}: {}", uid, e.what())));
    }
    std::unique_lock l(report->mutex);
    bool answered = report->cv.wait_for(l, std::chrono::seconds(1), [&] { return report->value || report->closed; });
    if (report->value) {
        if (*report->value) return std::unexpected(Error::capture(**report->value));
        return Meter(cells, done);
    }
    if (answered) return std::unexpected(Error::capture(fmt::format("a meter on {} stopped before it opened", uid)));
    // The thread may still be connecting; stop makes it give up and clean up after itself, since
    // no Meter will exist to close it.
    cells->stop.store(true);
    return std::unexpected(Error::capture(fmt::format("a meter on {} did not open within a second", uid)));
}

Meter& Meter::operator=(Meter&& o) noexcept {
    if (this != &o) {
        // The old thread has to be stopped before its cells are replaced, or nothing could tell it
        // to end. The self check keeps a self-assignment from closing the meter.
        close();
        cells_ = std::move(o.cells_);
        done_ = std::move(o.done_);
    }
    return *this;
}

Meter::~Meter() { close(); }

// Does nothing when already closed or moved from. The thread looks at stop at least every 50 ms
// while idle, so 300 ms normally suffices; after that it is left running on its own references.
void Meter::close() {
    if (!cells_) return;
    cells_->stop.store(true);
    auto done = std::move(done_);
    cells_.reset();
    if (!done) return;
    std::unique_lock l(done->mutex);
    if (!done->cv.wait_for(l, std::chrono::milliseconds(300), [&] { return done->done; }))
        log("a level meter's read did not come back; left to end on its own");
}

// Returns the peak since the previous take and resets it, so two readers would split the peaks
// between them. Needs an open meter, as cells_ is null after close or a move.
float Meter::take() {
    uint32_t bits = cells_->level.exchange(0);
    float v = 0;
    std::memcpy(&v, &bits, 4);
    return std::min(v, 1.0f);
}

// Tells a lost device or server from a requested stop. It needs an open meter, like take.
bool Meter::ended_on_its_own() const { return cells_->ended.load() && !cells_->stop.load(); }

}  // namespace capture::linux::meters

namespace capture::levels {

nlohmann::ordered_json to_json(const Levels& l) {
    nlohmann::ordered_json j;
    // Explicit objects make empty maps come out as {} and not null.
    j["levels"] = nlohmann::ordered_json::object();
    for (const auto& [uid, v] : l.levels) j["levels"][uid] = v;
    j["refused"] = nlohmann::ordered_json::object();
    for (const auto& [uid, why] : l.refused) j["refused"][uid] = why;
    j["shut"] = l.shut;
    return j;
}

std::string without_uid(std::string text, const std::string& uid) {
    if (uid.empty()) return text;
    // The search resumes 8 characters on, the length of "<device>"; otherwise a uid such as "dev"
    // would be found inside its own replacement forever. An empty uid would match everywhere,
    // hence the early return.
    for (size_t at = text.find(uid); at != std::string::npos; at = text.find(uid, at + 8)) text.replace(at, uid.size(), "<device>");
    return text;
}

// Makes the open meters match uids and returns their peaks. The lock is held throughout, including
// the waits in open and close, so open_count and reap may wait too.
Levels Meters::ask(const std::vector<std::string>& uids) {
    std::lock_guard lock(mutex_);
    asked_at_ = std::chrono::steady_clock::now();
    auto asked = [&](const std::string& uid) { return std::find(uids.begin(), uids.end(), uid) != uids.end(); };
    std::erase_if(meters_, [&](const auto& m) { return !asked(m.first); });
    std::erase_if(refused_, [&](const auto& r) { return !asked(r.first); });
    // A meter whose thread ended is dropped before the loop below, which then tries to reopen it
    // in the same call.
    std::erase_if(meters_, [](const auto& m) { return m.second.ended_on_its_own(); });
    std::erase_if(shut_, [&](const auto& s) { return !asked(s); });
    for (const auto& uid : uids) {
        // A refused or shut uid is not retried while it keeps being asked for. This also skips
        // duplicates in uids, as the first pass files each uid in one of the three.
        if (meters_.count(uid) || refused_.count(uid) || shut_.count(uid)) continue;
        if (linux::meters::meterable(uid)) {
            shut_.insert(uid);
            continue;
        }
        auto meter = linux::meters::Meter::open(uid);
        if (meter) {
            meters_.emplace(uid, std::move(*meter));
        } else {
            log(fmt::format("a level meter would not open: {}", meter.error().text()));
            refused_[uid] = without_uid(meter.error().text(), uid);
        }
    }
    // One reaper at a time, started only when there is something to close. It holds a shared_ptr
    // to this object, which must therefore be owned by one. If the thread cannot start, the next
    // ask tries again.
    if (!meters_.empty() && !reaping_) {
        reaping_ = true;
        try {
            std::thread([self = shared_from_this()] { self->reap(); }).detach();
        } catch (...) {
            reaping_ = false;
        }
    }
    Levels out;
    for (auto& [uid, m] : meters_) out.levels[uid] = m.take();
    out.refused = refused_;
    out.shut = static_cast<uint32_t>(shut_.size());
    return out;
}

size_t Meters::open_count() {
    std::lock_guard lock(mutex_);
    return meters_.size();
}

void Meters::reap() {
    for (;;) {
        // Sleeps before taking the lock, so ask is not held up for the 500 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::lock_guard lock(mutex_);
        if (!asked_at_ || std::chrono::steady_clock::now() - *asked_at_ >= std::chrono::seconds(2)) {
            meters_.clear();
            refused_.clear();
            shut_.clear();
        }
        if (meters_.empty()) {
            // Cleared under the same lock as the empty check, so a later ask sees that it must
            // start a new reaper.
            reaping_ = false;
            return;
        }
    }
}

// Created on first use, which C++ makes thread-safe for a local static. make_shared is what lets
// ask call shared_from_this.
std::shared_ptr<Meters> shared() {
    static auto meters = std::make_shared<Meters>();
    return meters;
}

}  // namespace capture::levels
