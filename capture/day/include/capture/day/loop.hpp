#pragma once
// The day's control loop: the thread "nupi-day" watches a running day once a
// second, hands finished pieces to the judge thread "nupi-day-judge", and
// ends the day when asked, when its recording went away or at its limit.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "capture/day/day.hpp"
#include "capture/day/scan.hpp"
#include "capture/plugin.hpp"

namespace capture::day {

// Without a limit of its own a day ends after twelve hours.
inline constexpr double DEFAULT_LIMIT_SEC = 43'200.0;
// A day whose recording stopped counting still ends this long after its
// limit by the wall clock.
inline constexpr double LIMIT_GRACE_SEC = 600.0;

// What the loop needs of the recording engine.
struct Hooks {
    CaptureState* state = nullptr;  // the recording state
    // Stops the running recording and finishes its last piece; no lock held.
    std::function<std::expected<void, std::string>()> stop_now;
    // The verdict of one piece; empty: judge_file with this process's options.
    std::function<Judged(const std::filesystem::path&)> judge;
};

// The "nupi-day" thread and the judge thread it starts; both end, and are
// joined, when this object goes.
class Watch {
public:
    Watch(Days& days, Hooks hooks);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    bool running() const { return thread_.joinable(); }

private:
    void run(Inbox::Receiver inbox);
    void start_judge();

    Days& days_;
    Hooks hooks_;
    std::atomic<bool> ending_{false};
    std::thread judge_;
    std::thread thread_;
};

// Creates the stop channel, stores its sender in `days` and starts the loop.
std::unique_ptr<Watch> watch(Days& days, Hooks hooks);

// Asks the loop to stop the day; the future is ready once the stop is over.
// None when the loop does not run.
std::optional<std::future<void>> ask_stop(Days& days, std::string reason, bool keep_held);

// The loop's steps, each taking the day's lock as it needs.
void stop_day(Days& days, const Hooks& hooks, const std::string& reason, bool keep_held);
void collect(Days& days, const mixer::Handle& mixer);
void judge_queue(Days& days, const Hooks& hooks);
void judge_left(Days& days, const Hooks& hooks);
void wait_judged(Days& days);

}  // namespace capture::day
