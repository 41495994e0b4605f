/*
 * Records a meeting in up to two halves, each on its own thread: half 0 reads a microphone, half 1
 * the monitor of an output. Capture::start asks the sound server once, picks the devices, launches
 * the halves and a detached watch thread, then waits a bounded time for the halves to open. The
 * threads hold Capture::Shared by shared_ptr (mixer, notes, stop and reopen flags, first death of
 * each half), so a thread left behind by Capture::stop still has valid state. About once a second
 * the watch notes the routing, marks silent halves dead and raises reopen flags. PulseCapturer
 * keeps the notes per mixer, so they outlive a single Capture.
 */
#include "capture/linux/capture.hpp"

#include <algorithm>
#include <chrono>
#include <variant>

#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>

#include "capture/linux/machine.hpp"
#include "capture/linux/snapshot.hpp"
#include "capture/plugin.hpp"
#include "pump.hpp"

namespace capture::linux_way {
// The PipeWire test is needed because PipeWire's server also calls itself PulseAudio: "PulseAudio
// (on PipeWire 1.0.5)" contains both words and gives false, plain "pulseaudio" gives true. Only
// ASCII letters are lowered.
bool hold_output(const std::string& server_name) {
    std::string n = server_name;
    for (auto& c : n)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return n.find("pulseaudio") != std::string::npos && n.find("pipewire") == std::string::npos;
}

// Counted in frames at 48 kHz, not bytes: 4800 / 48000 = 0.1 s.
constexpr uint32_t PULSE_FRAGMENT = 4800;     // 100 ms
constexpr uint32_t PIPEWIRE_FRAGMENT = 4800;  // 100 ms

// A name without "pipewire", even an unknown or empty one, gets the PulseAudio size.
uint32_t fragment_frames(const std::string& server_name) {
    std::string n = server_name;
    for (auto& c : n)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Every fragment wakes the stream's client thread and the half's, so
    // fragments are several blocks long: blocks are stamped by the stream's
    // latency, not by their arrival. pipewire-pulse drops recorded audio at
    // 20 ms fragments on a busy machine (none measured at 40 ms or more).
    return n.find("pipewire") != std::string::npos ? PIPEWIRE_FRAGMENT : PULSE_FRAGMENT;
}
}  // namespace capture::linux_way

namespace capture::linux {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {
#if defined(NUPI_TESTING)
// Slows the opening of each half in tests; 0 means no delay. Read on the half's thread, hence
// atomic.
std::atomic<int64_t> open_delay_ms{0};
#endif

// Never destroyed: detached capture threads may still call it at exit.
std::mutex& nudge_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::function<void()>& nudge_hook() {
    static auto* f = new std::function<void()>;
    return *f;
}

// The hook is copied under the lock and called outside it, so it may itself call set_nudge without
// deadlock. A hook being replaced can therefore still run once after set_nudge has returned.
void nudge() {
    std::function<void()> f;
    {
        std::lock_guard lock(nudge_mutex());
        f = nudge_hook();
    }
    if (f) f();
}

const char* who(uint8_t half) { return half == 0 ? "the microphone" : "the meeting's sound"; }
const char* waiting_label(uint8_t half) { return half == 0 ? "the microphone" : "system audio"; }

// 144000 frames written give 3.0 s. The caller holds the mixer's mutex.
double position_sec(const mixer::Mixer& m) { return static_cast<double>(m.written) / 48000.0; }

std::vector<std::pair<std::string, bool>> call_pairs(const std::vector<linux_way::Call>& calls) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& c : calls) out.emplace_back(c.sink, c.live);
    return out;
}

// Falls back to the device name when the listing lacks it, so the reports still have something to
// show.
std::string label_of(const std::vector<pulse::Dev>& devs, const std::string& name) {
    for (const auto& d : devs)
        if (d.name == name) return d.label;
    return name;
}
}  // namespace

#if defined(NUPI_TESTING)
void testing::set_open_delay(std::chrono::milliseconds delay) { open_delay_ms = delay.count(); }
#endif

// An empty function switches the nudges off, since nudge() skips an empty hook.
void set_nudge(std::function<void()> f) {
    std::lock_guard lock(nudge_mutex());
    nudge_hook() = std::move(f);
}

// The opening answer of one half: sent at most once.
struct Answer {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::variant<answered::Picked, answered::Refused>> value;
    // Set when the half's thread ends, so a waiter does not sit out its deadline for an answer
    // that cannot come.
    bool closed = false;

    void send(std::variant<answered::Picked, answered::Refused> v) {
        {
            std::lock_guard lock(mutex);
            if (value || closed) return;
            value = std::move(v);
        }
        cv.notify_all();
    }
    // Leaves a value already sent in place; opened() looks at the value first, so closing does not
    // hide an answer.
    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        cv.notify_all();
    }
};

// A one-way latch: a signal given before the wait is not lost, and wait_until then returns true at
// once. It returns false only when the deadline passes first.
struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool signalled = false;
    void signal() {
        {
            std::lock_guard lock(mutex);
            signalled = true;
        }
        cv.notify_all();
    }
    bool wait_until(SteadyClock::time_point deadline) {
        std::unique_lock lock(mutex);
        return cv.wait_until(lock, deadline, [&] { return signalled; });
    }
};

struct Capture::Shared {
    mixer::Handle mixer;
    std::shared_ptr<linux_health::Notes> notes;
    // A pointer of its own, so the pump and the output hold can be given the flag without the rest
    // of Shared.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    // Indexed by half. The watch raises a flag when that half should move to another device, and
    // the half's pump is handed the same flag.
    std::array<std::shared_ptr<std::atomic<bool>>, 2> reopen{std::make_shared<std::atomic<bool>>(false),
                                                             std::make_shared<std::atomic<bool>>(false)};
    mutable std::mutex died_mutex;
    session::Died died;

    // Fills a half's slot once: the first death is the one that stays.
    bool record(uint8_t half, session::Ending e) {
        std::lock_guard lock(died_mutex);
        auto& slot = half == 0 ? died.mic : died.sys;
        if (slot) return false;
        slot = std::move(e);
        return true;
    }
};

// What Capture::stop needs for one half: opened decides whether the thread is waited for at all,
// and done gives the timed wait that std::thread::join lacks.
struct Capture::HalfEntry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> opened;
    std::shared_ptr<Done> done;
};

namespace {

// What the half thread needs to report back to the start.
struct Link {
    // Emptied by whoever answers first, so a non-null pointer means Capture::start has not been
    // answered yet.
    std::shared_ptr<Answer> answer;
    std::shared_ptr<std::atomic<bool>> opened;
    std::shared_ptr<Capture::Shared> shared;
    uint8_t half = 0;

    // The death is recorded before the nudge, so a hook that asks died() finds it. A refusal goes
    // out only if the half failed before opening, because run() has already used up the answer
    // otherwise. If the watch declared the half dead earlier, its ending stays and this one is
    // only logged.
    void ended(const pump::Failure& f) {
        const bool was_open = opened->load();
        const std::string text = f.error.text();
        log(fmt::format("{} {}: {}", who(half), was_open ? "stopped delivering mid-meeting" : "did not open", text));
        shared->record(half, session::Ending{text, was_open, f.cause});
        nudge();
        if (answer) std::exchange(answer, nullptr)->send(answered::Refused{f.error, f.cause});
    }
};

struct HalfArgs {
    // Absent when no device was found; the half is started all the same and run() reports the
    // failure.
    std::optional<linux_way::DevicePick> choice;
    answered::Picked picked;
    uint8_t channels = 2;
    std::optional<pa_channel_map> map;
    bool hold = false;
    uint32_t fragment = 960;
};

// The whole life of a half on its thread: check the choice, open the stream, announce it, pump
// until the end, close. A returned failure goes to Link::ended; an empty result is an end without
// a death to record.
std::optional<pump::Failure> run(Link& link, const HalfArgs& a, const Life& life) {
    const uint8_t half = link.half;
    auto& shared = *link.shared;
    // A missing device is reported from here, not from Capture::start, so it takes the same path
    // as a failed opening: recorded, nudged and answered as refused.
    if (!a.choice) {
        if (half == 0)
            return pump::Failure{Error::denied("linux-no-mic \u2014 Nupi finds no microphone on this computer."), 0};
        return pump::Failure{Error::capture("no sound output on this machine"), 0};
    }
    // The sound server names the monitor source of an output by appending ".monitor" to the
    // output's name.
    const std::string device = half == 0 ? a.choice->name : a.choice->name + ".monitor";
    // Ends the hold for this half alone; the shared stop flag ends it for the whole capture. Each
    // way out of run() after this point must raise it, or the hold would outlast its half.
    auto hold_stop = std::make_shared<std::atomic<bool>>(false);
    if (half == 1 && a.hold) pump::hold(a.choice->name, hold_stop, shared.stop);
    // Zero channels count as one. Without a map at most 2 are asked for, with one at most 32, the
    // library's limit: 6 channels become 2 without a map and stay 6 with one.
    uint8_t channels = a.channels == 0 ? 1 : a.channels;
    channels = std::min<uint8_t>(channels, a.map ? 32 : 2);
    auto map = a.map;
    // Compared after the clamp, because a map must name exactly as many channels as the stream
    // will have.
    if (map && map->channels != channels) map.reset();
#if defined(NUPI_TESTING)
    if (auto d = open_delay_ms.load(); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
#endif
    auto stream = pump::open(half, device, channels, map, a.fragment);
    if (!stream) {
        hold_stop->store(true);
        return stream.error();
    }
    bool judge = false;
    {
        std::lock_guard lock(shared.mixer->mutex);
        auto& m = shared.mixer->mixer;
        if (half == 0) {
            // True only for a microphone that is not yet in the mixer's died_of_zeros list; the
            // meeting's half keeps false.
            judge = std::find(m.died_of_zeros.begin(), m.died_of_zeros.end(), a.choice->name) == m.died_of_zeros.end();
            m.mic_rate = 48000;
        } else {
            m.sys_path("linux-monitor");
        }
    }
    // Raised before the answer is sent, so whoever has received the answer also sees the flag:
    // stop() then waits for this thread, and a later failure counts as mid-meeting.
    link.opened->store(true);
    if (link.answer) std::exchange(link.answer, nullptr)->send(a.picked);
    // Restarts the silence clock, so time spent opening is not counted against the first read.
    life.beat->exchange(pump::Beat::ms());
    auto result = pump::pump(*stream, pump::Pumping{half, a.choice->name, life.beat, shared.mixer, shared.stop,
                                                    shared.reopen[half], judge});
    stream->close();
    hold_stop->store(true);
    return result;
}

// A half that hands over nothing for 4 s is dead, though its thread stays
// blocked in its read.
void stuck(const Life& life, Capture::Shared& shared) {
    // A finished thread has already reported its own ending.
    if (life.done->load()) return;
    const uint64_t beat = life.beat->load();
    // Zero means the thread has not reached its first beat, so there is no start to measure from.
    if (beat == 0) return;
    const uint64_t now = pump::Beat::ms();
    // The times are unsigned: a beat newer than now would wrap to an enormous silence, so it
    // counts as 0.
    const uint64_t silent = now > beat ? now - beat : 0;
    if (silent < STUCK_MS) return;
    std::string text = fmt::format(
        "this half has handed over nothing for {}s since it began opening or last read; the sound server stopped "
        "feeding it",
        silent / 1000);
    {
        std::lock_guard lock(shared.died_mutex);
        auto& slot = life.half == 0 ? shared.died.mic : shared.died.sys;
        // The watch calls this every round; leaving here keeps the log line and the nudge to one
        // per dead half.
        if (slot) return;
        log(fmt::format("{} stopped delivering mid-meeting: {}", who(life.half), text));
        slot = session::Ending{text, true, 2};
    }
    // Called after died_mutex is released, since a hook that asks died() would take the same lock.
    nudge();
}

// lives and opened run in parallel, in the order the halves were started, while device is indexed
// by half number. With only a microphone, index 0 is half 0; with both, index 0 is half 1. The
// half number must therefore come from the life, not from its position.
struct WatchArgs {
    std::vector<Life> lives;
    std::vector<std::shared_ptr<std::atomic<bool>>> opened;  // per life
    // Set only when the choice follows the system; a device picked any other way leaves it empty
    // and is not switched when the default changes.
    std::optional<std::string> followed_output;
    std::optional<std::string> followed_mic;
    bool any_follows = false;
    // The device each opened half records, to see the server move its stream.
    std::array<std::optional<std::string>, 2> device;
};

// Where the server has put our record streams: a half whose streams all
// sit on another source than the one it opened was moved.
bool moved(const pulse::Watched& w, uint8_t half, const std::string& device) {
    // A failed listing says nothing about where the streams are, so it does not count as a move.
    if (!w.recording) return false;
    // The index is looked up by name at each call. If the device has vanished it stays empty, and
    // then any stream of ours counts as moved.
    std::optional<uint32_t> expected;
    for (const auto& d : w.look.inputs)
        if (d.name == device) expected = d.index;
    for (const auto& m : w.look.monitors)
        if (m.name == device) expected = m.index;
    const std::string own = std::to_string(::getpid());
    const char* name = half == 0 ? "microphone" : "meeting sound";
    bool ours = false;
    for (const auto& s : *w.recording) {
        // Our streams are known by process id and stream name, so these names must stay the same
        // as those the streams are opened with.
        if (s.props.process_id != own || s.props.media_name != name) continue;
        ours = true;
        // One stream in the right place is enough. With 5 expected, streams on 5 and 9 give false,
        // a single stream on 9 gives true, and no stream of ours gives false.
        if (expected && s.device == *expected) return false;
    }
    return ours;
}

// Runs detached until the stop flag is up, keeping Shared alive through its own pointer. The
// thread shows up as "nupi-linux-watc", since a longer name would be rejected and not set.
void watch(std::shared_ptr<Capture::Shared> shared, WatchArgs a) {
    // Linux keeps 15 bytes of a thread's name.
    pthread_setname_np(pthread_self(), std::string("nupi-linux-watch").substr(0, 15).c_str());
    auto& stop = *shared->stop;
    for (;;) {
        if (stop.load()) return;
        // 20 naps of 50 ms make the one-second round, while a stop is noticed within about 50 ms.
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(50ms);
            if (stop.load()) return;
        }
        // Done before asking the server: the check needs only the beats, and a hung server can
        // hold the next call up to its deadline.
        for (const auto& life : a.lives) stuck(life, *shared);
        auto w = pulse::watched();
        if (stop.load()) return;
        double sec = 0;
        {
            // Released before the notes are locked, so this thread does not hold both mutexes at
            // once.
            std::lock_guard lock(shared->mixer->mutex);
            if (stop.load()) return;
            sec = position_sec(shared->mixer->mixer);
        }
        {
            std::lock_guard lock(shared->notes->mutex);
            if (w) {
                // Stays absent when the call listing failed, which is different from an empty list
                // of calls.
                std::optional<std::vector<std::pair<std::string, bool>>> calls;
                if (w->calls) calls = call_pairs(*w->calls);
                shared->notes->health.note(w->look.server.default_sink, calls, w->look.monitors, sec);
            } else {
                // An unanswered round is still noted, with its position but without facts about
                // the routing.
                shared->notes->health.note(std::nullopt, std::nullopt, {}, sec);
            }
        }
        if (!w) continue;
        if (a.any_follows) {
            std::vector<std::string> sinks;
            for (const auto& d : w->look.outputs) sinks.push_back(d.name);
            // Asks as if no output had been requested and gives the followed one as the remembered
            // choice, so the rules used at the start also decide whether to move.
            auto choice = linux_way::output_choice(std::nullopt, sinks, w->look.server.default_sink, w->calls,
                                                   a.followed_output);
            if (a.followed_output && choice.picked && !choice.picked->name.empty() &&
                choice.picked->name != *a.followed_output)
                shared->reopen[1]->exchange(true);
            const auto& src = w->look.server.default_source;
            // An absent or empty default source leaves the microphone where it is.
            if (a.followed_mic && src && !src->empty() && *src != *a.followed_mic) shared->reopen[0]->exchange(true);
        }
        for (size_t i = 0; i < a.lives.size(); ++i) {
            const uint8_t h = a.lives[i].half;
            // A half without a device, not yet open or already finished has no stream whose place
            // could be judged.
            if (!a.device[h] || !a.opened[i]->load() || a.lives[i].done->load()) continue;
            if (moved(*w, h, *a.device[h])) shared->reopen[h]->exchange(true);
        }
    }
}

// A half that was not asked for has no answer object. Running out of time is not a refusal: the
// half counts as still opening and its thread goes on.
answered::Half opened(const std::shared_ptr<Answer>& answer, uint8_t half, SteadyClock::time_point deadline) {
    if (!answer) return answered::NotAsked{};
    std::unique_lock lock(answer->mutex);
    // The condition is checked before sleeping, so an answer sent earlier returns at once even if
    // the deadline has passed.
    if (!answer->cv.wait_until(lock, deadline, [&] { return answer->value.has_value() || answer->closed; })) {
        log(fmt::format("{} has not answered yet; counting it as opening", waiting_label(half)));
        return answered::StillOpening{};
    }
    if (answer->value) {
        if (auto* p = std::get_if<answered::Picked>(&*answer->value)) return *p;
        return std::get<answered::Refused>(*answer->value);
    }
    return answered::Refused{Error::capture(fmt::format("{} stopped before it opened", waiting_label(half))), 2};
}

}  // namespace

Capture::Capture() : shared_(std::make_shared<Shared>()) {}

Capture::~Capture() { stop(); }

// Starts one half and returns the object its opening answer will arrive in. The entry and the life
// are stored only once the thread runs, so halves_ and lives_ stay in step and hold no half that
// failed to start.
std::expected<std::shared_ptr<Answer>, Error> Capture::half(uint8_t which, std::optional<linux_way::DevicePick> choice,
                                                            answered::Picked picked, uint8_t channels,
                                                            std::optional<pa_channel_map> map, bool hold,
                                                            uint32_t fragment) {
    auto answer = std::make_shared<Answer>();
    auto done = std::make_shared<Done>();
    auto opened_flag = std::make_shared<std::atomic<bool>>(false);
    Life life;
    life.half = which;
    Link link{answer, opened_flag, shared_, which};
    HalfArgs args{std::move(choice), std::move(picked), channels, map, hold, fragment};
    auto entry = std::make_unique<HalfEntry>();
    entry->opened = opened_flag;
    entry->done = done;
    try {
        entry->thread = std::thread([link = std::move(link), args = std::move(args), life, done]() mutable {
            pthread_setname_np(pthread_self(), link.half == 0 ? "nupi-mic" : "nupi-system");
            // The first beat starts the silence clock, so an opening that hangs is noticed too.
            life.beat->exchange(pump::Beat::ms());
            if (auto failure = run(link, args, life)) link.ended(*failure);
            // Does nothing when the answer was already sent, because the pointer is then empty.
            if (link.answer) std::exchange(link.answer, nullptr)->close();
            // Last of all: this takes the half out of the watch's checks, and the signal lets
            // stop() join a thread with nothing left to do.
            life.done->exchange(true);
            done->signal();
        });
    } catch (const std::exception& e) {
        return std::unexpected(Error::capture(e.what()));
    }
    halves_.push_back(std::move(entry));
    lives_.push_back(life);
    return answer;
}

// Once cap exists, each early return destroys it, and its destructor stops whatever halves and
// watch are already running. A failure on the microphone thus also ends the meeting half started
// before it.
std::expected<Started, Error> Capture::start(const mixer::Handle& mixer, const std::optional<std::string>& source_id,
                                             bool microphone, bool system, const std::optional<std::string>& mic_uid,
                                             const std::optional<std::string>& output_uid,
                                             std::shared_ptr<linux_health::Notes> notes) {
    // An empty source id counts as none.
    if (source_id && !source_id->empty())
        return std::unexpected(Error::unsupported(fmt::format(
            "Nupi on Linux records the whole machine's sound, not one application ({})", *source_id)));
    // Both halves are chosen from this one look, so they cannot disagree about the state of the
    // server.
    auto snap = pulse::routed();
    if (!snap) return std::unexpected(Error::capture("the sound server did not answer; is PulseAudio or PipeWire running?"));
    const auto& look = snap->first;
    const auto& calls = snap->second;
    if (!notes) notes = std::make_shared<linux_health::Notes>();

    std::unique_ptr<Capture> cap(new Capture());
    cap->shared_->mixer = mixer;
    cap->shared_->notes = notes;
    WatchArgs watch_args;
    std::shared_ptr<Answer> sys_answer, mic_answer;
    const uint32_t fragment = linux_way::fragment_frames(look.server.name);

    if (system) {
        std::vector<std::string> sinks;
        for (const auto& d : look.outputs) sinks.push_back(d.name);
        std::optional<std::string> remembered;
        {
            // The output an earlier start with the same notes settled on; it is written back below
            // for the next one.
            std::lock_guard lock(notes->mutex);
            remembered = notes->health.selected;
        }
        auto choice = linux_way::output_choice(output_uid, sinks, look.server.default_sink, calls, remembered);
        answered::Picked picked;
        uint8_t channels = 2;
        std::optional<pa_channel_map> map;
        if (choice.picked) {
            if (choice.picked->follows) watch_args.followed_output = choice.picked->name;
            double sec = 0;
            {
                std::lock_guard lock(mixer->mutex);
                sec = position_sec(mixer->mixer);
            }
            {
                std::lock_guard lock(notes->mutex);
                notes->health.selected = choice.picked->name;
                notes->health.choice = choice.why;
                std::optional<std::vector<std::pair<std::string, bool>>> pairs;
                if (calls) pairs = call_pairs(*calls);
                notes->health.note(look.server.default_sink, pairs, look.monitors, sec);
            }
            picked = answered::Picked{label_of(look.outputs, choice.picked->name), choice.picked->name,
                                      choice.picked->how};
            for (const auto& d : look.outputs)
                if (d.name == choice.picked->name) {
                    channels = d.channels == 0 ? 1 : d.channels;
                    map = d.map;
                }
            // The watch compares names of sources, so the monitor is stored here, not the output.
            watch_args.device[1] = choice.picked->name + ".monitor";
        }
        bool hold = linux_way::hold_output(look.server.name);
        auto r = cap->half(1, choice.picked, picked, channels, map, hold, fragment);
        if (!r) return std::unexpected(r.error());
        sys_answer = *r;
    }
    if (microphone) {
        std::vector<std::string> names;
        for (const auto& d : look.inputs) names.push_back(d.name);
        std::optional<std::string> fallback;
        // The default source counts only if it is among the inputs. The listing leaves monitors
        // out, so a default set to a monitor does not become the microphone.
        if (look.server.default_source &&
            std::find(names.begin(), names.end(), *look.server.default_source) != names.end())
            fallback = look.server.default_source;
        auto choice = linux_way::pick(mic_uid, names, fallback);
        answered::Picked picked;
        uint8_t channels = 2;
        std::optional<pa_channel_map> map;
        if (choice) {
            if (choice->follows) watch_args.followed_mic = choice->name;
            picked = answered::Picked{label_of(look.inputs, choice->name), choice->name, choice->how};
            for (const auto& d : look.inputs)
                if (d.name == choice->name) {
                    channels = d.channels == 0 ? 1 : d.channels;
                    map = d.map;
                }
            watch_args.device[0] = choice->name;
        }
        auto r = cap->half(0, choice, picked, channels, map, false, fragment);
        if (!r) return std::unexpected(r.error());
        mic_answer = *r;
    }

    // Copied only after both halves are started, with lives and opened flags in the same order.
    watch_args.lives = cap->lives_;
    for (const auto& h : cap->halves_) watch_args.opened.push_back(h->opened);
    watch_args.any_follows = watch_args.followed_output.has_value() || watch_args.followed_mic.has_value();
    try {
        std::thread(watch, cap->shared_, std::move(watch_args)).detach();
    } catch (const std::exception& e) {
        return std::unexpected(Error::capture(e.what()));
    }

    // One deadline for both halves: if the meeting's sound uses 2 s of it, the microphone has 0.5
    // s left, and the start waits 2.5 s at most here.
    const auto deadline = SteadyClock::now() + 2500ms;
    answered::Half sys_half = opened(sys_answer, 1, deadline);
    answered::Half mic_half = opened(mic_answer, 0, deadline);
    auto out = answered::outcome(mic_half, sys_half);
    if (!out) return std::unexpected(out.error());
    return Started{std::move(cap), out->microphone, out->system, std::move(out->devices)};
}

// May be called again, as the destructor does: the halves are moved out first, so a second call
// finds none.
void Capture::stop() {
    shared_->stop->exchange(true);
    // Shared by all halves: if the first takes 1.5 s to end, the second has 0.5 s.
    const auto deadline = SteadyClock::now() + 2s;
    auto halves = std::move(halves_);
    halves_.clear();
    for (auto& h : halves) {
        if (!h->thread.joinable()) continue;
        // A half that is not open may be blocked while connecting, so it is not waited for. One
        // that failed to open and has already ended goes the same way.
        if (h->opened->load()) {
            if (h->done->wait_until(deadline)) {
                h->thread.join();
            } else {
                log("a capture half is stuck in a read; leaving it, it can no longer write");
                // A std::thread destroyed while still joinable ends the program, so it has to be
                // detached when it cannot be joined.
                h->thread.detach();
            }
        } else {
            log("a capture half never came up; not waiting for it");
            h->thread.detach();
        }
    }
}

session::Died Capture::died() const {
    std::lock_guard lock(shared_->died_mutex);
    return shared_->died;
}

// Takes nothing over from the other capture. Destroying it runs its stop(), which can block for up
// to 2 s.
void Capture::graft(std::unique_ptr<Capture> other) { other.reset(); }

pump::Failure died_of_zeros(const mixer::Handle& mixer, const std::string& name) {
    {
        // Released before the server is asked, so a slow answer does not hold up the threads that
        // need the mixer.
        std::lock_guard lock(mixer->mutex);
        mixer->mixer.mic_died_of_zeros(name);
    }
    // Only a listing that shows this microphone muted gives cause 1; everything else, including no
    // answer from the server, falls through to cause 2.
    if (auto l = pulse::look()) {
        for (const auto& d : l->inputs)
            if (d.name == name && d.mute) {
                log("microphone sent only zeroes and is muted");
                return {Error::denied("linux-mic-muted \u2014 the microphone is muted in the sound settings."), 1};
            }
    }
    return {Error::capture(fmt::format("the microphone sent only exact zeroes for {}s and is not muted", 4)), 2};
}

// Judges by the listing alone and opens no stream. The microphone is picked with the same default
// rule as in Capture::start and must not be muted; for an output, mute is not looked at.
bool could_open_now(bool microphone, const std::optional<std::string>& uid) {
    auto l = pulse::look();
    if (!l) return false;
    if (microphone) {
        std::vector<std::string> names;
        for (const auto& d : l->inputs) names.push_back(d.name);
        std::optional<std::string> fallback;
        if (l->server.default_source &&
            std::find(names.begin(), names.end(), *l->server.default_source) != names.end())
            fallback = l->server.default_source;
        auto p = linux_way::pick(uid, names, fallback);
        if (!p) return false;
        for (const auto& d : l->inputs)
            if (d.name == p->name && d.mute) return false;
        return true;
    }
    std::vector<std::string> sinks;
    for (const auto& d : l->outputs) sinks.push_back(d.name);
    return linux_way::pick(uid, sinks, l->server.default_sink).has_value();
}

Heard hear_now(const std::optional<std::string>& meeting_device) {
    Heard h;
    // Without a device the server is not asked at all. The text itself is not read, only whether
    // there is one.
    if (!meeting_device) return h;
    auto r = pulse::routed();
    if (r && r->second)
        h.heard = std::any_of(r->second->begin(), r->second->end(), [](const auto& c) { return c.live; });
    return h;
}

// ---- the session's view ----

std::shared_ptr<linux_health::Notes> PulseCapturer::find(const mixer::Mixer* m) {
    // The caller holds mutex_. The address alone is not enough: a new mixer can be placed where a
    // dead one was, and the expired owner keeps it from getting the old notes.
    for (auto& e : entries_)
        if (e.mixer == m && !e.owner.expired()) return e.notes;
    return nullptr;
}

std::shared_ptr<linux_health::Notes> PulseCapturer::notes_of(const mixer::Handle& mixer) {
    std::lock_guard lock(mutex_);
    // Entries do not keep their mixer alive, so those of vanished mixers are cleared here,
    // whenever a capture starts.
    std::erase_if(entries_, [](const Entry& e) { return e.owner.expired(); });
    if (auto n = find(&mixer->mixer)) return n;
    entries_.push_back(Entry{mixer, &mixer->mixer, std::make_shared<linux_health::Notes>()});
    return entries_.back().notes;
}

std::expected<session::Opened, Error> PulseCapturer::start(const mixer::Handle& mixer, const session::Want& want) {
    auto started = Capture::start(mixer, want.source, want.microphone, want.system, want.mic_uid, want.output_uid,
                                  notes_of(mixer));
    if (!started) return std::unexpected(started.error());
    return session::Opened{std::move(started->capture), started->microphone, started->system,
                           std::move(started->devices)};
}

bool PulseCapturer::call_heard() { return hear_now(std::string("meeting")).heard; }

std::string PulseCapturer::os() { return machine::os(); }

bool PulseCapturer::could_open_now(bool microphone, const std::optional<std::string>& uid) {
    return linux::could_open_now(microphone, uid);
}

std::vector<std::string> PulseCapturer::playing_now() { return hear_now(std::nullopt).playing; }

// The mixer is used only for its address. The list's mutex is released before the notes are
// locked, and a mixer without notes gives an empty line.
std::string PulseCapturer::health_line(const mixer::Mixer& mixer) {
    std::shared_ptr<linux_health::Notes> notes;
    {
        std::lock_guard lock(mutex_);
        notes = find(&mixer);
    }
    if (!notes) return "";
    std::lock_guard lock(notes->mutex);
    return notes->health.line();
}

void PulseCapturer::keep_warning(mixer::Mixer& mixer) {
    std::shared_ptr<linux_health::Notes> notes;
    {
        std::lock_guard lock(mutex_);
        notes = find(&mixer);
    }
    if (!notes) return;
    std::lock_guard lock(notes->mutex);
    notes->health.keep_warning();
}

}  // namespace capture::linux
