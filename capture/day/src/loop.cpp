/*
 * Runs the background side of an all-day recording. Watch's loop wakes for a stop request or about
 * once a second, moves finished pieces from the mixer into the day's queue, and ends the day when
 * the capture is gone or the limit is reached. A second thread judges queued pieces, so the loop
 * stays free to answer. stop_day brings both together: it closes the capture, waits for that
 * thread, judges the rest itself and then closes the plan.
 */
#include "capture/day/loop.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "capture/day/mint.hpp"

namespace capture::day {
namespace {

using day_plan::Verdict;
using namespace std::chrono_literals;

Judged judged_by(const Hooks& hooks, const std::filesystem::path& piece) {
    return hooks.judge ? hooks.judge(piece) : judge_file(piece);
}

// Linux allows 15 characters in a thread name and refuses longer ones; nupi-day-judge has 14.
void name_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// What one tick reads of the running day.
struct Tick {
    uint64_t generation = 0;
    mixer::Handle mixer;
    double limit = DEFAULT_LIMIT_SEC;
    double started_at = 0.0;
};

}  // namespace

// Empties the mixer's lists under its own mutex and releases it before taking day_mutex. Other
// code locks the mixer while holding the day, so nesting them the other way round here could
// deadlock.
void collect(Days& days, const mixer::Handle& mixer) {
    std::vector<pieces::Rolled> rolled;
    std::vector<std::string> faults;
    std::optional<uint32_t> writing;
    {
        std::lock_guard lock(mixer->mutex);
        if (auto& p = mixer->mixer.pieces) {
            rolled = std::exchange(p->rolled, {});
            faults = std::exchange(p->faults, {});
            writing = p->index;
        }
    }
    std::lock_guard lock(days.day_mutex);
    Day& day = days.day;
    for (auto& f : faults) day.fault(std::move(f));
    for (auto& r : rolled) {
        // A piece that began and ended between two ticks is not in the plan yet, so its start is
        // worked out backwards: ended at 1000 after 30 seconds gives 970.
        if (!day.plan.piece(r.index)) day.plan.began(r.index, r.endedAt - r.durationSec, PIECE_RATE);
        day.facts.nextIndex = std::max(day.facts.nextIndex, r.index + 1);
        // Copied and not moved, because rolled.back() is read again below.
        day.queue.push_back(r);
    }
    // The piece now being written starts where the last finished one ended, or now if none
    // finished. A stopping day takes on no new piece.
    if (writing && !day.plan.piece(*writing) && !day.stopping) {
        const double started = rolled.empty() ? pieces::now_sec() : rolled.back().endedAt;
        day.plan.began(*writing, started, PIECE_RATE);
        day.facts.nextIndex = std::max(day.facts.nextIndex, *writing + 1);
    }
    day.persist();
}

// Judges pieces in the order they ended until the queue is empty. It runs on the judge thread or
// inside stop_day, which waits for that thread first, so pieces do not reach the plan out of
// order.
void judge_queue(Days& days, const Hooks& hooks) {
    Uuid mint;
    for (;;) {
        pieces::Rolled r;
        {
            std::lock_guard lock(days.day_mutex);
            if (days.day.queue.empty()) return;
            r = std::move(days.day.queue.front());
            days.day.queue.pop_front();
        }
        const Judged j = judged_by(hooks, r.path);  // no lock while the child runs
        std::lock_guard lock(days.day_mutex);
        // The judged length wins; the one noted by the recorder serves when the judge gives none.
        const double duration = j.durationSec.value_or(r.durationSec);
        days.day.plan.judged(r.index, r.endedAt, duration, j.verdict, mint);
        days.day.place();
        days.day.persist();
    }
}

// Handles pieces the plan still marks as Writing after the queue has been emptied. They are listed
// first and judged afterwards, so day_mutex is not held during the slow work.
void judge_left(Days& days, const Hooks& hooks) {
    std::vector<std::pair<uint32_t, std::filesystem::path>> left;
    {
        std::lock_guard lock(days.day_mutex);
        for (const auto& p : days.day.plan.pieces)
            if (p.verdict == Verdict::Writing) left.emplace_back(p.index, days.day.piece(p.index));
    }
    std::stable_sort(left.begin(), left.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Uuid mint;
    for (const auto& [index, path] : left) {
        std::error_code ec;
        (void)std::filesystem::status(path, ec);
        // With no file to judge, the piece is dropped from the plan.
        if (ec || !std::filesystem::exists(path, ec)) {
            std::lock_guard lock(days.day_mutex);
            days.day.plan.forget({index});
            continue;
        }
        const Judged j = judged_by(hooks, path);
        std::lock_guard lock(days.day_mutex);
        // These pieces have no recorded end, so the file's last change stands in for it.
        days.day.plan.judged(index, mtime(path), j.durationSec, j.verdict, mint);
        days.day.persist();
    }
}

// Polls every 50 ms and lets go of the lock in between, since the judge thread needs it to store
// results and to clear judging. The caller must not hold day_mutex.
void wait_judged(Days& days) {
    std::unique_lock lock(days.day_mutex);
    while (days.day.judging) {
        lock.unlock();
        std::this_thread::sleep_for(50ms);
        lock.lock();
    }
}

// Ends the running day and returns only when its pieces are judged and the plan is closed, which
// can take long. day_mutex is free during that work, so other commands can still see the day as
// stopping.
void stop_day(Days& days, const Hooks& hooks, const std::string& reason, bool keep_held) {
    std::optional<uint64_t> generation;
    std::optional<mixer::Handle> mixer;
    {
        std::lock_guard lock(days.day_mutex);
        Day& day = days.day;
        // Setting stopping under the same lock as this test means a second call returns at once
        // and does not end the day twice.
        if (!day.facts.running || day.stopping) return;
        day.stopping = true;
        day.facts.stoppedAt = pieces::now_sec();
        day.facts.endedBy = reason;
        day.persist();
        generation = day.generation;
        mixer = day.mixer;
    }
    bool ours = false;
    if (hooks.state) {
        std::lock_guard lock(hooks.state->mutex);
        // The capture is closed only if its generation is the day's own; one that has since taken
        // its place is left running.
        ours = hooks.state->live && generation && hooks.state->live->generation == *generation;
    }
    if (ours && hooks.stop_now) {
        if (auto r = hooks.stop_now(); !r) {
            std::lock_guard lock(days.day_mutex);
            days.day.fault("closing the capture: " + r.error());
        }
    }
    // Has to follow stop_now, so that pieces finished by the closing are gathered as well. The
    // judge thread must be done before the queue is worked here, and leftovers come last.
    if (mixer) collect(days, *mixer);
    wait_judged(days);
    judge_queue(days, hooks);
    judge_left(days, hooks);

    std::lock_guard lock(days.day_mutex);
    Day& day = days.day;
    Uuid mint;
    // The plan gets stop where endedBy keeps person; other reasons, such as limit, pass unchanged.
    const std::string close = reason == "person" ? "stop" : reason;
    const std::optional<double> keep_from = keep_held ? std::optional(day.facts.startedAt) : std::nullopt;
    day.plan.stop(close, day.facts.stoppedAt, keep_from, mint);
    // Cleared only now, so start_all_day refuses a new day for as long as the old one is being
    // judged.
    day.facts.running = false;
    day.stopping = false;
    day.generation.reset();
    day.mixer.reset();
    day.place();
    day.sweep_expired();
    day.persist();
}

// --- the threads -------------------------------------------------------------

Watch::Watch(Days& days, Hooks hooks) : days_(days), hooks_(std::move(hooks)) {
    // A judge supplied by the caller is kept. The default one points at ending_, which the
    // destructor sets.
    if (!hooks_.judge) {
        // A scan under way when the program ends is cut short.
        hooks_.judge = [this, opts = day_scan::options()](const std::filesystem::path& piece) mutable {
            opts.cancel = &ending_;
            return judge_file(piece, opts);
        };
    }
    auto [sender, receiver] = Inbox::open();
    {
        std::lock_guard lock(days_.sender_mutex);
        days_.sender = std::move(sender);
    }
    try {
        thread_ = std::thread([this, r = std::move(receiver)]() mutable {
            name_thread("nupi-day");
            run(std::move(r));
        });
    } catch (const std::system_error&) {
        // No loop: a stop request then finds nobody to take it.
        std::lock_guard lock(days_.sender_mutex);
        days_.sender.reset();
    }
}

// The order matters: ending_ cuts a scan short, dropping the sender lets run see a closed inbox
// and return, and the loop is joined before judge_ because the loop is what starts that thread.
Watch::~Watch() {
    ending_ = true;
    {
        std::lock_guard lock(days_.sender_mutex);
        days_.sender.reset();
    }
    if (thread_.joinable()) thread_.join();
    if (judge_.joinable()) judge_.join();
}

// Expects judging to be set already. The old thread must be joined first, as assigning over a
// joinable std::thread ends the program.
void Watch::start_judge() {
    if (judge_.joinable()) judge_.join();  // it has cleared `judging`: it is over
    try {
        judge_ = std::thread([this] {
            name_thread("nupi-day-judge");
            // Clears `judging` however the thread ends.
            struct Done {
                Days& days;
                ~Done() {
                    std::lock_guard lock(days.day_mutex);
                    days.day.judging = false;
                }
            } done{days_};
            judge_queue(days_, hooks_);
        });
    } catch (const std::system_error&) {
        std::lock_guard lock(days_.day_mutex);
        days_.day.judging = false;  // the next tick tries again
    }
}

void Watch::run(Inbox::Receiver inbox) {
    for (;;) {
        std::optional<Msg> msg;
        // A stop request is taken as soon as it arrives; only a full second without one leads to
        // the tick below.
        const auto status = inbox.receive_until(std::chrono::steady_clock::now() + 1s, msg);
        if (status == Inbox::Receiver::Status::Closed) break;
        if (status == Inbox::Receiver::Status::Got) {
            stop_day(days_, hooks_, msg->reason, msg->keep_held);
            try {
                // Set after stop_day has returned, so whoever waits finds the day fully closed. It
                // is set even when no day was running.
                msg->reply.set_value();
            } catch (const std::future_error&) {
            }
            continue;
        }
        Tick t;
        {
            std::lock_guard lock(days_.day_mutex);
            const Day& day = days_.day;
            if (!day.facts.running || day.stopping) continue;
            if (!day.mixer || !day.generation) continue;
            t.generation = *day.generation;
            t.mixer = *day.mixer;
            t.limit = day.facts.limitSec.value_or(DEFAULT_LIMIT_SEC);
            t.started_at = day.facts.startedAt;
        }
        // Without a state to ask, the capture counts as gone and the day is ended.
        bool gone = true;
        if (hooks_.state) {
            std::lock_guard lock(hooks_.state->mutex);
            const auto& live = hooks_.state->live;
            gone = !live || live->generation != t.generation || live->stopping;
        }
        collect(days_, t.mixer);
        if (gone) {
            // A capture that was closed elsewhere is recorded as ended by a person, and held audio
            // is not asked to be kept.
            stop_day(days_, hooks_, "person", false);
            continue;
        }
        double recorded = 0.0;
        {
            std::lock_guard lock(t.mixer->mutex);
            recorded = static_cast<double>(t.mixer->mixer.further_end()) / 48000.0;
        }
        // A capture that stopped counting must not keep the day alive for ever.
        const bool overdue = pieces::now_sec() - t.started_at >= t.limit + LIMIT_GRACE_SEC;
        // The limit counts recorded audio, while overdue goes by the clock. With a limit of 3600,
        // the day ends at 3600 recorded seconds, or LIMIT_GRACE_SEC after 3600 seconds have passed
        // since the start.
        if (recorded >= t.limit || overdue) {
            stop_day(days_, hooks_, "limit", false);
            continue;
        }
        bool start = false;
        {
            std::lock_guard lock(days_.day_mutex);
            // Checking and setting judging under one lock keeps a single judge at work. The thread
            // is started after the lock is released, since start_judge may take day_mutex itself.
            if (!days_.day.judging && !days_.day.queue.empty()) {
                days_.day.judging = true;
                start = true;
            }
        }
        if (start) start_judge();
    }
}

std::unique_ptr<Watch> watch(Days& days, Hooks hooks) { return std::make_unique<Watch>(days, std::move(hooks)); }

// Gives nullopt when no loop can take the request. The future is fetched before the message is
// moved away, and it becomes ready when the loop has finished the stop.
std::optional<std::future<void>> ask_stop(Days& days, std::string reason, bool keep_held) {
    Msg m{std::move(reason), keep_held, {}};
    auto done = m.reply.get_future();
    std::lock_guard lock(days.sender_mutex);
    if (!days.sender || !days.sender->send(std::move(m))) return std::nullopt;
    return done;
}

}  // namespace capture::day
