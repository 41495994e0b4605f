#pragma once
// The capture watchdog: one thread for the life of the plug-in that looks at
// the running recording twice a second (at once when nudged), rebuilds its
// capture onto the same open file when a device was chosen, a half that is
// down can open again or the timeline has stalled, and says when a
// recording is stuck.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/session/session.hpp"

namespace capture::session {

// What one test-open found.
struct Answer {
    std::optional<Instant> asked;  // the recording's tried_at when asked
    uint64_t generation = 0;
    double took = 0.0;
    bool mic = false;
    bool sys = false;
    bool opens = false;
};

// The background test-open: at most one runs at a time.
struct Probe {
    std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::optional<Answer>> slot = std::make_shared<std::optional<Answer>>();

    std::optional<Answer> take();
};

class Watchdog {
public:
    struct Hooks {
        // Sends "capture://stuck" with the flag to every window; an error
        // text when the shell could not.
        std::function<std::expected<void, std::string>(bool)> tell_stuck;
        // Runs after every tick, outside every lock: the recording-length
        // limit's check goes here. Empty: nothing runs.
        std::function<void()> after_tick;
    };

    Watchdog(std::shared_ptr<Session> session, Hooks hooks);
    // Stops the thread and waits for it and for its test-open and
    // who-is-playing threads.
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Starts the thread "nupi-capture-wd" and registers it for nudge(); a
    // thread that cannot start is logged and recordings run unwatched.
    void start();
    void stop();

    // Ends the current wait at once; a wake during a tick ends the next one.
    void wake();
    uint64_t wakes() const { return wakes_.load(); }

    // One look, as the thread makes it; tests call it on their own clock.
    void tick();
    // The stuck flag after telling a change, as the thread does.
    bool tell_stuck(bool was);

    // Waits for the running test-open and who-is-playing threads (tests).
    void settle_helpers();

private:
    void run(std::stop_token stop);
    bool ask(uint64_t generation, std::optional<Instant> asked, bool mic, bool sys, bool wake,
             std::optional<std::string> mic_uid, std::optional<std::string> output_uid);
    void who_is_playing(uint64_t generation, size_t note);
    // The rebuild sequence; entered with the state lock held, leaves it held.
    void rebuild(std::unique_lock<std::mutex>& lock, bool wants, bool stalled);

    std::shared_ptr<Session> session_;
    Hooks hooks_;
    Probe probe_;

    std::mutex wait_mutex_;
    std::condition_variable_any wait_cv_;
    bool woken_ = false;
    std::atomic<uint64_t> wakes_{0};

    std::mutex helpers_mutex_;
    std::jthread probe_thread_;
    struct Helper {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::vector<Helper> playing_threads_;

    std::jthread thread_;
};

// Wakes the registered watchdog, when there is one (any thread).
void nudge();

}  // namespace capture::session
