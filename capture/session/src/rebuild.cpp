// The capture rebuild: the running capture is lifted out of the recording,
// stopped, and a new one is started on the same mixer, so the file stays
// open; the halves' deaths and returns are carried into the recording's
// trouble story on the way.
#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "capture/session/watchdog.hpp"
#include "debug_form.hpp"

namespace capture::session {

namespace {

double secs(Instant from, Instant to) {
    if (to <= from) return 0.0;
    return std::chrono::duration<double>(to - from).count();
}

// The old capture, handed over and taken out of the recording.
struct Lifted {
    std::unique_ptr<Halves> old;
    Died deaths;
    double took = 0.0;
};

struct Rebuilt {
    double gap = 0.0;   // the hand-over plus stopping and dropping the old capture
    double took = 0.0;  // opening the new one
    std::expected<Opened, Error> started = std::unexpected(Error::state("not started"));
    Died deaths;
};

Lifted lift_out(std::unique_ptr<Halves>& slot, Clock& clock) {
    const Instant t0 = clock.now();
    Lifted l;
    if (slot) {
        slot->stop();  // the hand-over: up to 2 s for the halves
        l.deaths = slot->died();
    }
    l.old = std::move(slot);
    l.took = secs(t0, clock.now());
    return l;
}

void reset_levels(track::Track& t) {
    t.window_energy = 0.0;
    t.window_samples = 0;
    t.window_zeros = 0;
    t.loudest_second = 0.0f;
    t.quietest_second = std::numeric_limits<float>::infinity();
    t.counted_seconds = 0;
    t.histogram.fill(0);
}

Rebuilt rebuild_on(Capturer& capturer, const mixer::Handle& mixer, const Want& want, std::unique_ptr<Halves> old,
                   double lift_took, Clock& clock) {
    const Instant t0 = clock.now();
    Rebuilt r;
    if (old) {
        old->stop();  // finds no halves left and returns at once
        r.deaths = old->died();
        old.reset();
    }
    r.gap = lift_took + secs(t0, clock.now());
    {
        std::lock_guard m(mixer->mutex);
        auto& mx = mixer->mixer;
        mx.rebuilt = true;
        ++mx.rebuild_generation;
        reset_levels(mx.mic);
        reset_levels(mx.sys);
        if (!mx.mic.saved_opening && mx.mic.first_position)
            mx.mic.saved_opening = track::SavedOpening{*mx.mic.first_position, mx.mic.heard_mark};
        mx.mic.first_position.reset();
        mx.mic.heard_mark = 0;
    }
    const Instant t1 = clock.now();
    r.started = capturer.start(mixer, want);
    r.took = secs(t1, clock.now());
    return r;
}

}  // namespace

// ---- deaths and returns ----

void Running::note_deaths(const Died& d, Instant now) {
    std::array<uint32_t, 2> counted{};
    auto one = [&](const std::optional<Ending>& e, bool& down, std::optional<Instant>& since,
                   std::optional<Ending>& slot, uint32_t& count) {
        if (!e || down) return;  // the ending that brought it down stays
        down = true;
        since = now;
        slot = *e;
        count = e->opened ? 1 : 0;
    };
    one(d.mic, mic_down, mic_down_since, died.mic, counted[0]);
    one(d.sys, sys_down, sys_down_since, died.sys, counted[1]);
    if (counted[0] + counted[1] == 0) return;  // a half that never opened opens no outage
    restarts.fell(counted[0], counted[1], half_quiet(now), wall_clock_sec(now), now);
    restarts.last_words = words(died);
}

void Running::take_deaths(Instant now) {
    if (halves) note_deaths(halves->died(), now);
}

void Running::came_back(bool mic, bool sys, Instant now) {
    const double clock = wall_clock_sec(now);
    if (mic && mic_down) {
        mic_down = false;
        restarts.half_back.came_back(0, clock);
        ++restarts.halves_back;
    }
    if (sys && sys_down) {
        sys_down = false;
        restarts.half_back.came_back(1, clock);
        ++restarts.halves_back;
    }
}

// ---- the sequence ----

void Watchdog::rebuild(std::unique_lock<std::mutex>& lock, bool wants, bool stalled) {
    Session& s = *session_;
    Running& live = *s.running_;
    Instant now = s.clock_.now();

    // The hand-over runs under the state lock, as everything that reads
    // the recording waits for a consistent capture.
    Lifted lifted = lift_out(live.halves, s.clock_);
    live.note_deaths(lifted.deaths, now);
    {
        std::lock_guard m(live.mixer->mutex);
        live.mixer->mixer.rebuild_cause(wants, live.mic_down, live.sys_down);
    }
    now = s.clock_.now();
    const double clock = live.wall_clock_sec(now);
    live.restarts.half_back.going_for(true, true, clock);

    const Want want = live.want;
    const UsedDevices old_devices = live.devices;
    const uint64_t generation = live.generation;
    const auto quiet = live.half_quiet(now);
    const mixer::Handle mixer = live.mixer;
    const std::shared_ptr<Capturer> capturer = s.capturer_;

    lock.unlock();
    Rebuilt r = rebuild_on(*capturer, mixer, want, std::move(lifted.old), lifted.took, s.clock_);
    lock.lock();

    if (!s.running_) {
        lock.unlock();
        log("the recording ended while capture was being rebuilt");
        return;  // the replacement stops its halves as it goes
    }
    if (s.running_->generation != generation) {
        lock.unlock();
        log("a replacement capture arrived after its meeting had ended");
        return;
    }
    Running& same = *s.running_;
    now = s.clock_.now();
    same.rebuilding = false;
    const bool was_mic = same.mic_down, was_sys = same.sys_down;
    same.note_deaths(r.deaths, now);
    same.restarts.half_back.found_by_rebuild(same.mic_down && !was_mic, same.sys_down && !was_sys, quiet, clock);
    same.restarts.half_back.opened(true, true, r.took);
    if ((wants || stalled) && same.stall_noted) {
        ++same.spend.attempts;
        same.spend.teardown += r.gap;
        same.spend.opening += r.took;
    }
    same.tried_at = now;
    same.in_use_mic = want.mic_uid;
    same.in_use_output = want.output_uid;

    if (!r.started) {
        const std::string text = r.started.error().text();
        same.restarts.last_words = text;
        log(fmt::format("capture would not rebuild: {}", text));
        lock.unlock();
        return;  // the timeline stands still: the stall path tries again
    }
    if (same.stopping) {
        lock.unlock();
        log("a replacement capture arrived after Спри");
        return;
    }
    Opened& opened = *r.started;
    same.halves = std::move(opened.halves);
    same.playing = std::make_shared<Playing>();
    const UsedDevices& fresh = opened.devices;
    if (!wants && (old_devices.mic != fresh.mic || old_devices.output != fresh.output)) {
        ++same.restarts.device_changes;
        log(fmt::format("the devices moved: mic {} -> {}, output {} -> {}", quoted(old_devices.mic),
                        quoted(fresh.mic), quoted(old_devices.output), quoted(fresh.output)));
    }
    {
        std::lock_guard m(mixer->mutex);
        auto& mic = mixer->mixer.mic;
        auto saved = std::exchange(mic.saved_opening, std::nullopt);
        if (saved && same_microphone(old_devices, fresh)) {
            mic.first_position = saved->first_position;
            mic.heard_mark = saved->heard_mark;
        }
    }
    same.mic_opened = opened.mic;
    same.sys_opened = opened.sys;
    same.came_back(opened.mic, opened.sys, now);
    if (!fresh.mic_error.empty()) same.restarts.last_words = fresh.mic_error;
    if (!fresh.output_error.empty()) same.restarts.last_words = fresh.output_error;
    same.devices.take_halves(fresh, true, true);
    log(fmt::format("capture rebuilt: mic={}, system={}", opened.mic, opened.sys));
    lock.unlock();
}

}  // namespace capture::session
