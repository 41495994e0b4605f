/*
 * One background thread looks at the running session every half second, or sooner when woken, and
 * decides whether capture has to be rebuilt: onto another chosen device, after a stall, or to pick
 * up a half that is down. A pass reads and changes the session under its state mutex, while
 * test-opens run on a helper thread without it. Picking up a half takes two passes: one sends the
 * test-open, a later one acts on its yes if that still fits. The thread has to stop before its
 * helpers are joined, because its passes start them.
 */
#include "capture/session/watchdog.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "debug_form.hpp"

namespace capture::session {

namespace {

using namespace std::chrono_literals;

constexpr auto PACE = 500ms;
constexpr double STUCK_SEC = 20.0;

double secs(Instant from, Instant to) {
    if (to <= from) return 0.0;
    return std::chrono::duration<double>(to - from).count();
}

// Cut down, not rounded: 4.9 s counts as 4, so a wait of 5 is over only after five full seconds.
int64_t whole_secs(Instant from, Instant to) {
    if (to <= from) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

// Guards registered(). nudge holds it while it calls wake, and stop needs it to unregister, so a
// watchdog cannot be destroyed in the middle of a wake.
std::mutex& registered_mutex() {
    static std::mutex m;
    return m;
}
Watchdog*& registered() {
    static Watchdog* w = nullptr;
    return w;
}

// A chosen device waits: a half that is open records another device than
// the one wished for, or the wished one fell back and was chosen again.
bool wants_other_devices(const Running& live) {
    // Having fallen back is not enough by itself: without the wanted flag, a device that stays
    // missing would ask for a rebuild on each tick.
    return (live.mic_opened && ((live.devices.mic_fell_back && live.mic_switch_wanted) ||
                                live.want.mic_uid != live.in_use_mic)) ||
           (live.sys_opened && (live.want.output_uid != live.in_use_output ||
                                (live.devices.output_fell_back && live.output_switch_wanted)));
}

// A microphone the user's settings refuse counts as not opened until a
// rebuild opens it again.
void switched_off_at_death(Running& live) {
    // Clearing mic_opened makes this happen once per death and also keeps wants_other_devices from
    // asking for a rebuild on the microphone's account.
    if (live.died.mic && live.died.mic->cause == 1 && live.mic_down && live.mic_opened) {
        live.devices.mic_missing = Missing::Denied;
        live.devices.mic_error = live.died.mic->text;
        live.mic_opened = false;
    }
}

struct Exit {
    std::optional<std::pair<bool, bool>> halves;  // worth a test-open now
    bool act = false;                             // act on a fresh yes now
};

// The seconds a half waits between reopens: 5, 10, 20, 40, 80.
int64_t half_wait(const Running& live, int half) {
    return 5LL << std::min<uint32_t>(live.restarts.fall_streak[half], 4);
}

// Both halves count from the same tried_at but wait by their own streak: with streaks 0 and 2 and
// a try at 100 s, the microphone may go at 105 s and the system sound at 120 s.
bool wait_over(const Running& live, int half, Instant now) {
    return !live.tried_at || whole_secs(*live.tried_at, now) >= half_wait(live, half);
}

// Half 0 is the microphone, 1 the system sound. Sound that last moved at or before the moment the
// half went down does not prove a return, even if the half counts as delivering.
bool half_is_back(const Running& live, const Observation& obs, int half) {
    const bool delivering = half == 0 ? obs.sources.mic_live : obs.sources.sys_live;
    const auto& since = half == 0 ? live.mic_down_since : live.sys_down_since;
    const Instant moved = half == 0 ? live.mic_moved_at : live.sys_moved_at;
    return delivering && (!since || moved > *since);
}

// The pair names the microphone first. With both halves down and both waits over it is {true,
// true}; while the system sound still waits it is {true, false}.
Exit decide(const Running& live, const Observation& obs, Instant now, bool can_open, bool answer_ours, bool wants) {
    Exit e;
    if (!live.rebuilding && live.running_since && !live.stopping) {
        const bool mic = live.mic_down && live.want.microphone && !half_is_back(live, obs, 0) && wait_over(live, 0, now);
        if (wait_over(live, 1, now) && live.want.system && !half_is_back(live, obs, 1)) {
            if (mic) e.halves = std::pair{true, live.sys_down};
            else if (live.sys_down) e.halves = std::pair{false, true};
        } else if (mic) {
            e.halves = std::pair{true, false};
        }
    }
    // A wanted switch and a stall have their own branches in tick, so a yes must not turn either
    // into a half being picked up.
    e.act = can_open && answer_ours && !wants && e.halves && !obs.stalled;
    return e;
}

// The order decides which reason is given when several hold: states of the whole session come
// before those of one half. Nothing is returned when, for example, the half is down but not
// wanted.
std::optional<Held> why_held(const Running& live, const Observation& obs, int half, Instant now) {
    if (live.rebuilding) return Held::OtherRebuild;
    if (!live.running_since) return Held::Paused;
    if (live.stopping) return Held::StopOnItsWay;
    if (live.tried_at && !wait_over(live, half, now)) return Held::BetweenTries;
    if (half_is_back(live, obs, half)) return Held::StillDelivering;
    return std::nullopt;
}

}  // namespace

// ---- the observation's small questions ----

std::pair<double, double> Running::half_quiet(Instant now) const {
    return {secs(mic_moved_at, now), secs(sys_moved_at, now)};
}

bool Running::stuck_now(Instant now) const {
    if (!running_since || stopping) return false;
    return secs(progress_at, now) >= STUCK_SEC;
}

// ---- the test-open ----

std::optional<Answer> Probe::take() {
    // The swap empties the slot, so one answer can lead to at most one rebuild.
    std::lock_guard lock(*mutex);
    std::optional<Answer> out;
    out.swap(*slot);
    return out;
}

// ---- the thread ----

Watchdog::Watchdog(std::shared_ptr<Session> session, Hooks hooks)
    : session_(std::move(session)), hooks_(std::move(hooks)) {}

Watchdog::~Watchdog() {
    stop();
    settle_helpers();
}

void Watchdog::start() {
    if (thread_.joinable()) return;
    {
        // Registered before the thread exists, so an early nudge is kept in woken_ and ends the
        // first wait at once.
        std::lock_guard lock(registered_mutex());
        registered() = this;
    }
    try {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    } catch (const std::system_error& e) {
        log(fmt::format("the capture watchdog would not start: {}", e.what()));
    }
}

void Watchdog::stop() {
    {
        std::lock_guard lock(registered_mutex());
        // Another watchdog may have registered since, and its entry must stay.
        if (registered() == this) registered() = nullptr;
    }
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

void Watchdog::wake() {
    {
        // Set under the mutex the waiter holds while it checks, so a wake just before the sleep is
        // not lost. Several wakes before a pass become one.
        std::lock_guard lock(wait_mutex_);
        woken_ = true;
    }
    ++wakes_;
    wait_cv_.notify_all();
}

void nudge() {
    std::lock_guard lock(registered_mutex());
    if (auto* w = registered()) w->wake();
}

void Watchdog::run(std::stop_token stop) {
    // Linux takes thread names of at most 15 characters; this one and the helpers' names use all
    // 15.
    pthread_setname_np(pthread_self(), "nupi-capture-wd");
    bool stuck = false;
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(wait_mutex_);
            wait_cv_.wait_for(lock, stop, PACE, [this] { return woken_; });
            woken_ = false;
        }
        if (stop.stop_requested()) break;
        tick();
        if (hooks_.after_tick) hooks_.after_tick();
        stuck = tell_stuck(stuck);
    }
}

bool Watchdog::tell_stuck(bool was) {
    Session& s = *session_;
    bool now_stuck = false;
    {
        std::lock_guard lock(s.state_.mutex);
        now_stuck = s.running_ && s.running_->stuck_now(s.clock_.now());
    }
    if (now_stuck == was) return was;
    // The state lock is already released here, so the hook does not hold up the session. The new
    // state is returned even when telling fails, so a failure is not retried before the next
    // change.
    if (hooks_.tell_stuck) {
        if (auto told = hooks_.tell_stuck(now_stuck); !told)
            log(fmt::format("could not say the recording is stuck: {}", told.error()));
    }
    return now_stuck;
}

void Watchdog::settle_helpers() {
    std::jthread probe;
    std::vector<Helper> playing;
    {
        std::lock_guard lock(helpers_mutex_);
        probe = std::move(probe_thread_);
        playing.swap(playing_threads_);
    }
    // jthreads join as they go
}

bool Watchdog::ask(uint64_t generation, std::optional<Instant> asked, bool mic, bool sys, bool wake,
                   std::optional<std::string> mic_uid, std::optional<std::string> output_uid) {
    bool idle = false;
    // One test-open at a time: the caller that turns busy to true owns it until the probe, or a
    // failed thread start, clears it.
    if (!probe_.busy->compare_exchange_strong(idle, true)) return false;
    std::lock_guard lock(helpers_mutex_);
    if (probe_thread_.joinable()) probe_thread_.join();  // it already cleared busy
    auto capturer = session_->capturer_;
    Clock* clock = &session_->clock_;
    try {
        probe_thread_ = std::jthread([this, capturer, clock, busy = probe_.busy, mutex = probe_.mutex,
                                      slot = probe_.slot, generation, asked, mic, sys, wake,
                                      mic_uid = std::move(mic_uid), output_uid = std::move(output_uid)] {
            pthread_setname_np(pthread_self(), "nupi-capture-pr");
            const Instant t0 = clock->now();
            bool open = false;
            if (mic) open = capturer->could_open_now(true, mic_uid);
            // One yes is enough for a rebuild, so the system sound is tried only when the
            // microphone was not asked for or did not open.
            if (!open && sys) open = capturer->could_open_now(false, output_uid);
            {
                std::lock_guard l(*mutex);
                *slot = Answer{asked, generation, secs(t0, clock->now()), mic, sys, open};
            }
            // Cleared only once the answer is in the slot, and the wake comes last, so the woken
            // pass finds the answer there.
            busy->store(false);
            if (open && wake) this->wake();
        });
    } catch (const std::system_error&) {
        probe_.busy->store(false);
        return false;
    }
    return true;
}

void Watchdog::who_is_playing(uint64_t generation, size_t note) {
    std::lock_guard lock(helpers_mutex_);
    // This joins finished helpers while tick holds the state lock. A helper sets done after
    // letting go of that lock, so the join cannot deadlock.
    std::erase_if(playing_threads_, [](const Helper& h) { return h.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    Session* s = session_.get();
    try {
        playing_threads_.push_back(Helper{done, std::jthread([s, generation, note, done] {
                                              pthread_setname_np(pthread_self(), "nupi-capture-pl");
                                              auto names = s->capturer_->playing_now();
                                              {
                                                  std::lock_guard l(s->state_.mutex);
                                                  // The names may arrive after the recording has ended
                                                  // or another has begun; the note number belongs to
                                                  // one generation only.
                                                  if (s->running_ && s->running_->generation == generation)
                                                      s->running_->restarts.set_playing(note, names);
                                              }
                                              done->store(true);
                                          })});
    } catch (const std::system_error&) {
        log("nobody could be sent to ask what was playing");
    }
}

void Watchdog::tick() {
    Session& s = *session_;
    std::unique_lock lock(s.state_.mutex);
    if (!s.running_) return;
    Running& live = *s.running_;
    const Instant now = s.clock_.now();
    const Observation obs = s.observe(live, true, now);
    const bool wants = wants_other_devices(live);
    const auto answer = probe_.take();
    // tried_at doubles as the question's stamp: if a stall rebuild came after asking, it has moved
    // on and the yes is stale.
    const bool can_open = answer && answer->opens && answer->asked == live.tried_at;
    live.take_deaths(now);
    switched_off_at_death(live);
    const bool ours = answer && answer->generation == live.generation;
    if (ours) live.restarts.half_back.answered(answer->mic, answer->sys, answer->opens, answer->took);

    const Exit exit = decide(live, obs, now, can_open, ours, wants);
    const bool may = !live.rebuilding && live.running_since && !live.stopping;
    bool go = false;
    if (wants || exit.act) {
        go = may;
    } else if (obs.stalled && !live.rebuilding) {
        if (!live.tried_at || live.restarts.tries == 0) {
            go = true;
        } else {
            // The wait doubles with the tries: 1 s after the first, then 2, 4, 8, and 16 s from
            // the fifth on.
            const double step = static_cast<double>(1U << std::min<uint32_t>(live.restarts.tries - 1, 4));
            go = secs(*live.tried_at, now) >= step;
        }
    }

    if (go) {
        live.rebuilding = true;
        // Cleared before the rebuild, not after it, so a choice made later raises its flag again
        // and is not lost.
        live.mic_switch_wanted = false;
        live.output_switch_wanted = false;
        if (obs.stalled && !live.stalled_at) live.stalled_at = live.wall_clock_sec(now);
        if (wants) {
            ++live.restarts.switches;
            if (!live.stall_noted && !obs.stalled) live.switching = obs.rebuilds;
            log(fmt::format("a device was chosen while the meeting was running — rebuilding onto it                  "
                            "(mic {}, output {})",
                            debug(live.want.mic_uid), debug(live.want.output_uid)));
        } else if (!exit.act) {
            ++live.restarts.restarts;
            if (live.playing_note) {
                const size_t note = *live.playing_note;
                live.playing_note.reset();
                who_is_playing(live.generation, note);
            }
            ++live.restarts.tries;
            live.tried_at = now;
            log(fmt::format("capture has delivered nothing for {:.1f}s — rebuilding it (attempt {})", obs.silent_sec,
                            live.restarts.restarts));
        } else {
            if (exit.halves->first) live.restarts.rebuilt_at[0] = now;
            if (exit.halves->second) live.restarts.rebuilt_at[1] = now;
            log(fmt::format("a half that is down can open now — rebuilding to pick it up (mic down={} missing={}, "
                            "output down={} missing={})",
                            live.mic_down, debug(live.devices.mic_missing), live.sys_down,
                            debug(live.devices.output_missing)));
        }
        rebuild(lock, wants, obs.stalled);
        return;
    }

    if (exit.halves) {
        // The probe may wake the thread only when its yes could be acted on; decide refuses one
        // during a stall or a wanted switch.
        const bool started = ask(live.generation, live.tried_at, exit.halves->first, exit.halves->second,
                                 !(wants || obs.stalled), live.want.mic_uid, live.want.output_uid);
        live.restarts.half_back.checked(exit.halves->first, exit.halves->second, started);
    }
    for (int half = 0; half < 2; ++half) {
        const bool down = half == 0 ? live.mic_down : live.sys_down;
        const bool named = exit.halves && (half == 0 ? exit.halves->first : exit.halves->second);
        if (!down || named) continue;
        if (auto reason = why_held(live, obs, half, now)) live.restarts.half_back.held(half, *reason);
    }
}

// ---- the page's device choice ----

std::expected<bool, Error> Session::choose_device(std::string_view which, const std::optional<std::string>& uid) {
    const std::optional<std::string> u = uid && !uid->empty() ? uid : std::nullopt;
    {
        std::lock_guard lock(state_.mutex);
        if (!running_) return false;
        Running& live = *running_;
        if (which == "output") {
            live.want.output_uid = u;
            // Only an open half needs a switch; a closed one is test-opened with the new uid.
            // After a fallback, choosing the same device again counts as a new wish.
            live.output_switch_wanted = live.sys_opened && (live.devices.output_fell_back || u != live.in_use_output);
        } else if (which == "mic") {
            live.want.mic_uid = u;
            live.mic_switch_wanted = live.mic_opened && (live.devices.mic_fell_back || u != live.in_use_mic);
        } else {
            return std::unexpected(Error::state(fmt::format("no such device to choose: {}", which)));
        }
    }
    // Sent after the lock is released, because the pass it wakes needs the same mutex.
    nudge();
    return true;
}

}  // namespace capture::session
