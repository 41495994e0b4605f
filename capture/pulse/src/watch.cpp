/*
 * Keeps a connection to the PulseAudio server on a mainloop thread of its own and calls tell_ when
 * the set of streams may have changed. start() makes the loop and the first connection attempt;
 * from there the state callback subscribes once the context is ready, or drops it and arms a timer
 * that connects again. Bursts of change notices collapse through told_. The context, the timer and
 * stopping_ are only touched under the loop's lock, which its callbacks hold as well. A
 * mutex-guarded slot holds the one watch installed for the process.
 */
#include "capture/linux/watch.hpp"

#include <mutex>
#include <utility>

#include <pulse/context.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

namespace capture::linux::pulse {

struct SourcesWatch::Hooks {
    static void state(pa_context* c, void* self) {
        auto* w = static_cast<SourcesWatch*>(self);
        switch (pa_context_get_state(c)) {
            case PA_CONTEXT_READY:
                // Set before subscribing, so that the first event already finds its handler.
                pa_context_set_subscribe_callback(c, &Hooks::event, w);
                // The list is made of recording streams on inputs and of
                // playback streams: their own changes and the inputs'.
                if (pa_operation* op = pa_context_subscribe(
                        c,
                        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                            PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                                            PA_SUBSCRIPTION_MASK_SOURCE),
                        nullptr, nullptr)) {
                    pa_operation_unref(op);
                    w->live_.store(true);
                    // What was read before may be from an earlier server.
                    w->changed();
                } else {
                    // A refused subscription is handled like a lost connection; live_ was not set
                    // for this context, so there is no tell_(false).
                    w->drop_context();
                    w->retry_later();
                }
                break;
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED: {
                // Only the loss of a working connection is told: attempts that fail one after
                // another find live_ already false.
                const bool was = w->live_.exchange(false);
                w->drop_context();
                w->retry_later();
                if (was) w->tell_(false);
                break;
            }
            default: break;
        }
    }

    static void event(pa_context*, pa_subscription_event_type_t, uint32_t, void* self) {
        static_cast<SourcesWatch*>(self)->changed();
    }

    static void retry(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* self) {
        auto* w = static_cast<SourcesWatch*>(self);
        api->time_free(e);
        // Cleared before connect(), because retry_later() arms nothing while timer_ is set and an
        // attempt failing at once would end the retries.
        w->timer_ = nullptr;
        if (!w->stopping_) w->connect();
    }
};

SourcesWatch::SourcesWatch(Tell tell, std::chrono::milliseconds retry) : tell_(std::move(tell)), retry_(retry) {}

std::unique_ptr<SourcesWatch> SourcesWatch::start(Tell tell, std::chrono::milliseconds retry) {
    std::unique_ptr<SourcesWatch> w(new SourcesWatch(std::move(tell), retry));
    w->loop_ = pa_threaded_mainloop_new();
    if (w->loop_ == nullptr) return nullptr;
    pa_threaded_mainloop_set_name(w->loop_, "nupi-sources");
    // Returning null destroys w, and its destructor frees the loop through stop().
    if (pa_threaded_mainloop_start(w->loop_) < 0) return nullptr;
    pa_threaded_mainloop_lock(w->loop_);
    w->connect();
    pa_threaded_mainloop_unlock(w->loop_);
    return w;
}

SourcesWatch::~SourcesWatch() { stop(); }

// Must not be called from the loop's thread, so not from a tell_ running there: stopping the loop
// waits for that thread to end. A second call finds loop_ null and returns.
void SourcesWatch::stop() {
    std::lock_guard once(stop_mutex_);
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_lock(loop_);
    stopping_ = true;
    drop_context();
    // Under the loop's lock: a connection that came up meanwhile no longer counts.
    live_.store(false);
    if (timer_ != nullptr) {
        pa_threaded_mainloop_get_api(loop_)->time_free(timer_);
        timer_ = nullptr;
    }
    // Released before the loop is stopped, since the thread needs this lock to finish.
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
}

void SourcesWatch::connect() {
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Nupi");
    if (context_ == nullptr) return retry_later();
    pa_context_set_state_callback(context_, &Hooks::state, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        drop_context();
        retry_later();
    }
}

void SourcesWatch::drop_context() {
    if (context_ == nullptr) return;
    // Heard from no more: a disconnect would report its own ending.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

void SourcesWatch::retry_later() {
    // At most one timer is pending, and none is armed once stopping has begun.
    if (stopping_ || timer_ != nullptr) return;
    timeval at{};
    pa_gettimeofday(&at);
    // PulseAudio counts in microseconds: a retry of 500 ms adds 500,000.
    pa_timeval_add(&at, static_cast<pa_usec_t>(retry_.count()) * PA_USEC_PER_MSEC);
    timer_ = pa_threaded_mainloop_get_api(loop_)->time_new(pa_threaded_mainloop_get_api(loop_), &at, &Hooks::retry, this);
}

void SourcesWatch::changed() {
    // Tells only when told_ goes from false to true; further changes are silent until it is reset.
    if (!told_.exchange(true)) tell_(true);
}

// Reports a change on the caller's thread if connected; stop_mutex_ keeps the loop from being
// freed meanwhile.
void SourcesWatch::offer() {
    std::lock_guard running(stop_mutex_);
    if (loop_ != nullptr && live_.load()) changed();
}

namespace {
std::mutex& installed_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<SourcesWatch>& installed_slot() {
    static std::shared_ptr<SourcesWatch> w;
    return w;
}
}  // namespace

void install_sources_watch(std::shared_ptr<SourcesWatch> watch) {
    std::shared_ptr<SourcesWatch> old;
    {
        std::lock_guard lock(installed_mutex());
        // The old watch is moved out and stopped after the lock is released, so waiting for its
        // thread does not block readers of the slot. A null watch just uninstalls.
        old = std::exchange(installed_slot(), std::move(watch));
    }
    // Stopped here, not when a read still holding it lets go: nothing is
    // told after this.
    if (old) old->stop();
}

std::shared_ptr<SourcesWatch> installed_sources_watch() {
    std::lock_guard lock(installed_mutex());
    return installed_slot();
}

}  // namespace capture::linux::pulse
